// Chats their app gives up on: several chat completions at once through the OpenAI client
// library, all aborted together when this script's input closes.
//   node abandon.mjs <base url> <api key> <count> <request JSON>
// prints one JSON line: how many ended each way, an error as its class, status and code.
import OpenAI from "openai";

const [baseURL, apiKey, count, requestText] = process.argv.slice(2);
const client = new OpenAI({ baseURL, apiKey, maxRetries: 0 });
const request = JSON.parse(requestText);
const giveUp = new AbortController();
process.stdin.on("end", () => giveUp.abort());
process.stdin.resume();
const tally = {};
await Promise.all(Array.from({ length: Number(count) }, async () => {
  let outcome = "ok";
  try {
    await client.chat.completions.create(request, { signal: giveUp.signal });
  } catch (error) {
    outcome = `${error.constructor.name} ${error.status ?? null} ${error.code ?? null}`;
  }
  tally[outcome] = (tally[outcome] ?? 0) + 1;
}));
console.log(JSON.stringify(tally));
process.exit(0);
