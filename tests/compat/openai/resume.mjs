// Follows a resume path an error named, with the OpenAI library's own calls.
//   node resume.mjs <base url> <api key> <retrieve|get> <completion id | path under the base>
// prints one JSON line: the answer, or the error the library raised.
import OpenAI from "openai";

const [baseURL, apiKey, call, what] = process.argv.slice(2);
const client = new OpenAI({ baseURL, apiKey, maxRetries: 0 });
try {
  const answer = call === "retrieve"
    ? await client.chat.completions.retrieve(what)
    : await client.get(what);
  console.log(JSON.stringify({ answer }));
} catch (error) {
  console.log(JSON.stringify({
    error: { name: error.constructor.name, status: error.status ?? null, code: error.code ?? null,
             message: error.message ?? String(error), body: error.error ?? null,
             retryAfter: error.headers?.get?.("retry-after") ?? null },
  }));
}
