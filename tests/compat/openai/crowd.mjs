// Many calls at once through the OpenAI client library, as a busy app makes them: more than the
// door has places for.
//   node crowd.mjs <base url> <api key> <count>
// prints a JSON line as each call ends ({"ended": outcome}), then one last JSON line: how many
// calls ended each way, a success as "ok", an error as its class, status and code
// ("InternalServerError 503 app_gateway_busy"), a connection error as
// "APIConnectionError null null".
import OpenAI from "openai";

const [baseURL, apiKey, count] = process.argv.slice(2);
const client = new OpenAI({ baseURL, apiKey, maxRetries: 0 });
const tally = {};
await Promise.all(Array.from({ length: Number(count) }, async () => {
  let outcome = "ok";
  try {
    await client.models.list();
  } catch (error) {
    outcome = `${error.constructor.name} ${error.status ?? null} ${error.code ?? null}`;
  }
  tally[outcome] = (tally[outcome] ?? 0) + 1;
  console.log(JSON.stringify({ ended: outcome }));
}));
console.log(JSON.stringify(tally));
