// Lists the gateway's models through the OpenAI client library, as a model picker would.
//   node models.mjs <base url> <api key>
// prints one JSON line: the listed models, or the error the library raised.
import OpenAI from "openai";

const [baseURL, apiKey] = process.argv.slice(2);
// No retries, unless KELVO_CLIENT_RETRIES=default keeps the library's own, as its users have them.
const retries = process.env.KELVO_CLIENT_RETRIES === "default" ? {} : { maxRetries: 0 };
const client = new OpenAI({ baseURL, apiKey, ...retries });
try {
  const models = [];
  for await (const model of client.models.list()) models.push(model);
  console.log(JSON.stringify({ models }));
} catch (error) {
  console.log(JSON.stringify({
    error: { name: error.constructor.name, status: error.status ?? null, code: error.code ?? null,
             message: error.message ?? String(error), type: error.type ?? null },
  }));
}
