// One chat completion through the OpenAI client library, as an app would ask it.
//   node chat.mjs <base url> <api key> <request JSON> [idempotency key]
// prints one JSON line: the completion (or, streamed, the joined text, the finish reason and the
// chunks' "kelvo" objects), or the error the library raised.
import OpenAI from "openai";

const [baseURL, apiKey, requestText, idempotencyKey] = process.argv.slice(2);
// No retries, unless KELVO_CLIENT_RETRIES=default keeps the library's own, as its users have them.
const retries = process.env.KELVO_CLIENT_RETRIES === "default" ? {} : { maxRetries: 0 };
const client = new OpenAI({ baseURL, apiKey, ...retries });
const options = idempotencyKey ? { headers: { "Idempotency-Key": idempotencyKey } } : {};
try {
  const request = JSON.parse(requestText);
  if (request.stream === true) {
    const stream = await client.chat.completions.create(request, options);
    let text = "";
    let finish = null;
    const kelvo = [];
    let chunks = 0;
    for await (const chunk of stream) {
      chunks += 1;
      if (chunk.kelvo) kelvo.push(chunk.kelvo);
      const choice = chunk.choices?.[0];
      if (choice?.delta?.content) text += choice.delta.content;
      if (choice?.finish_reason) finish = choice.finish_reason;
    }
    console.log(JSON.stringify({ streamed: { text, finish, kelvo, chunks } }));
  } else {
    console.log(JSON.stringify({ completion: await client.chat.completions.create(request, options) }));
  }
} catch (error) {
  console.log(JSON.stringify({
    error: { name: error.constructor.name, status: error.status ?? null, code: error.code ?? null,
             message: error.message ?? String(error), param: error.param ?? null,
             type: error.type ?? null, body: error.error ?? null },
  }));
}
