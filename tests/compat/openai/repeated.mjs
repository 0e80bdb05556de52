// One request asked again and again through the OpenAI client library, one after the other.
//   node repeated.mjs <base url> <api key> <chat|embed> <times> <request JSON>
// prints a line per answer, then one JSON line: how many answers each outcome had, an error as its class, status and
// code ("RateLimitError 429 consume_rate_limited"), a success as "ok".
import OpenAI from "openai";

const [baseURL, apiKey, kind, times, requestText] = process.argv.slice(2);
const client = new OpenAI({ baseURL, apiKey, maxRetries: 0 });
const request = JSON.parse(requestText);
const tally = {};
for (let i = 0; i < Number(times); i += 1) {
  let outcome = "ok";
  try {
    if (kind === "embed") {
      await client.embeddings.create(request);
    } else {
      await client.chat.completions.create(request);
    }
  } catch (error) {
    outcome = `${error.constructor.name} ${error.status ?? null} ${error.code ?? null}`;
  }
  tally[outcome] = (tally[outcome] ?? 0) + 1;
  // One line per answer, so that a reader waiting on the output hears progress.
  console.log(JSON.stringify({ answered: i + 1 }));
}
console.log(JSON.stringify(tally));
