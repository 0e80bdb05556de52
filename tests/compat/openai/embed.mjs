// One embeddings request through the OpenAI client library, as an app would ask it.
//   node embed.mjs <base url> <api key> <request JSON> [idempotency key]
// prints one JSON line: {"response": ...} with the library's own decoding, or the error it raised.
import OpenAI from "openai";

const [baseURL, apiKey, requestText, idempotencyKey] = process.argv.slice(2);
// No retries, unless KELVO_CLIENT_RETRIES=default keeps the library's own, as its users have them.
const retries = process.env.KELVO_CLIENT_RETRIES === "default" ? {} : { maxRetries: 0 };
const client = new OpenAI({ baseURL, apiKey, ...retries });
const options = idempotencyKey ? { headers: { "Idempotency-Key": idempotencyKey } } : {};
try {
  const response = await client.embeddings.create(JSON.parse(requestText), options);
  for (const item of response.data) {
    if (typeof item.embedding !== "string") item.embedding = Array.from(item.embedding);
  }
  console.log(JSON.stringify({ response }));
} catch (error) {
  console.log(JSON.stringify({
    error: { name: error.constructor.name, status: error.status ?? null, code: error.code ?? null,
             message: error.message ?? String(error), param: error.param ?? null,
             type: error.type ?? null, body: error.error ?? null },
  }));
}
