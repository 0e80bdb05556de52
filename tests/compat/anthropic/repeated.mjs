// One message asked again and again through the Anthropic client library, one after the other.
//   node repeated.mjs <base url> <api key> <times> <request JSON>
// prints a line per answer, then one JSON line: how many answers each outcome had, an error as its class, status and
// code ("RateLimitError 429 consume_rate_limited"), a success as "ok".
import Anthropic from "@anthropic-ai/sdk";

const [baseURL, apiKey, times, requestText] = process.argv.slice(2);
const client = new Anthropic({ baseURL, apiKey, maxRetries: 0 });
const request = JSON.parse(requestText);
const tally = {};
for (let i = 0; i < Number(times); i += 1) {
  let outcome = "ok";
  try {
    await client.messages.create(request);
  } catch (error) {
    const code = error.error?.kelvo?.code ?? error.error?.error?.code ?? null;
    outcome = `${error.constructor.name} ${error.status ?? null} ${code}`;
  }
  tally[outcome] = (tally[outcome] ?? 0) + 1;
  // One line per answer, so that a reader waiting on the output hears progress.
  console.log(JSON.stringify({ answered: i + 1 }));
}
console.log(JSON.stringify(tally));
