// One message through the Anthropic client library, created whole or streamed.
//   node messages.mjs <base url> <api key> <create|stream> <request JSON> [idempotency key]
// prints one JSON line: the message (streamed: the joined text and the final message), or the
// error the library raised.
import Anthropic from "@anthropic-ai/sdk";

const [baseURL, apiKey, mode, requestText, idempotencyKey] = process.argv.slice(2);
// No retries, unless KELVO_CLIENT_RETRIES=default keeps the library's own, as its users have them.
const retries = process.env.KELVO_CLIENT_RETRIES === "default" ? {} : { maxRetries: 0 };
const client = new Anthropic({ baseURL, apiKey, ...retries });
const options = idempotencyKey ? { headers: { "Idempotency-Key": idempotencyKey } } : {};
try {
  const request = JSON.parse(requestText);
  if (mode === "stream") {
    const stream = client.messages.stream(request, options);
    let text = "";
    stream.on("text", (piece) => { text += piece; });
    const message = await stream.finalMessage();
    console.log(JSON.stringify({ streamed: { text, message } }));
  } else {
    console.log(JSON.stringify({ message: await client.messages.create(request, options) }));
  }
} catch (error) {
  console.log(JSON.stringify({
    error: { name: error.constructor.name, status: error.status ?? null,
             message: error.message ?? String(error), body: error.error ?? null },
  }));
}
