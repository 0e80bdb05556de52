// Follows a resume path an error named, with the Anthropic library's own call.
//   node resume.mjs <base url> <api key> <path under the base>
// prints one JSON line: the answer, or the error the library raised.
import Anthropic from "@anthropic-ai/sdk";

const [baseURL, apiKey, path] = process.argv.slice(2);
const client = new Anthropic({ baseURL, apiKey, maxRetries: 0 });
try {
  console.log(JSON.stringify({ answer: await client.get(path) }));
} catch (error) {
  console.log(JSON.stringify({
    error: { name: error.constructor.name, status: error.status ?? null,
             message: error.message ?? String(error), body: error.error ?? null,
             retryAfter: error.headers?.get?.("retry-after") ?? null },
  }));
}
