// The Ollama client library's calls against one host, one JSON line per call on standard
// output: {"call", "ok": true, "value"} or {"call", "ok": false, "status", "error"}.
//   node client.mjs http://127.0.0.1:11435 <model> <embedding model> [call ...]
// Without calls named, the first seven run.
import { Ollama } from 'ollama';

const [host, model, embedder, ...named] = process.argv.slice(2);
const ollama = new Ollama({ host });

const calls = [
  ['list', () => ollama.list()],
  ['ps', () => ollama.ps()],
  ['show', () => ollama.show({ model })],
  ['show-unknown', () => ollama.show({ model: 'no-such-model' })],
  ['embed', () => ollama.embed({ model: embedder, input: 'what the door keeps sealed' })],
  ['embeddings', () => ollama.embeddings({ model: embedder, prompt: 'what the door keeps sealed' })],
  ['embed-chat-model', () => ollama.embed({ model, input: 'hello' })],
  ['embed-two', () => ollama.embed({ model: embedder, input: ['first text', 'second text'] })],
  ['chat', () => ollama.chat({ model, messages: [{ role: 'user', content: 'hello' }] })],
];

const chosen = named.length ? calls.filter(([call]) => named.includes(call)) : calls.slice(0, 7);
for (const [call, run] of chosen) {
  try {
    const value = await run();
    process.stdout.write(`${JSON.stringify({ call, ok: true, value })}\n`);
  } catch (error) {
    process.stdout.write(`${JSON.stringify({
      call, ok: false, status: error.status_code ?? null, error: String(error.error ?? error.message),
    })}\n`);
  }
}
