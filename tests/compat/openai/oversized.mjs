// Embeddings whose bodies are over a door's bound, one call after another, through the OpenAI
// client library without its retries.
//   node oversized.mjs <base url> <api key> <MiB> <calls>
// prints one JSON line: how many calls raised each HTTP status, and how every other call ended
// (an answer, or an error with no status, such as a connection reset under the upload).
import OpenAI from "openai";

const [baseURL, apiKey, mebibytes, calls] = process.argv.slice(2);
const client = new OpenAI({ baseURL, apiKey, maxRetries: 0 });
const input = "x".repeat(Number(mebibytes) * 1024 * 1024);
const statuses = {};
const others = [];
for (let call = 0; call < Number(calls); call += 1) {
  try {
    await client.embeddings.create({ model: "embed", input });
    others.push("answered");
  } catch (error) {
    if (typeof error.status === "number") {
      statuses[error.status] = (statuses[error.status] ?? 0) + 1;
    } else {
      const cause = error.cause?.cause ?? error.cause;
      others.push(`${error.constructor.name}: ${cause?.code ?? cause?.message ?? error.message}`);
    }
  }
}
console.log(JSON.stringify({ statuses, others }));
