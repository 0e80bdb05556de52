// Drives `lumaveste-agent mcp` through the MCP client library, as an assistant program would.
//   node client.mjs <agent executable> <control socket> <step> ...
// Steps: list, call:<tool name>, start:<tool name> (a call left waiting), staged:<directory>
// (until a call's arguments wait there), ping, close (the library's own, timed).
// prints one JSON line per step: the tools listed, the result of the call, or what was timed.
import { readdirSync } from "node:fs";
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StdioClientTransport } from "@modelcontextprotocol/sdk/client/stdio.js";

const [agent, socket, ...steps] = process.argv.slice(2);
const transport = new StdioClientTransport({
  command: agent,
  args: ["mcp"],
  // The library hands the server only a few variables of its own; the socket is named here.
  env: { KELVO_AGENT_CONTROL_SOCKET_PATH: socket },
  stderr: "inherit",
});
const client = new Client({ name: "kelvo-compat", version: "1.0.0" });
await client.connect(transport);
const staged = (directory) => {
  try { return readdirSync(directory).length; } catch { return 0; }
};
let closed = false;
for (const step of steps) {
  try {
    if (step.startsWith("start:")) {
      client.callTool({ name: step.slice(6), arguments: { q: "text" } })
        .then((result) => console.log(JSON.stringify({ step, result })))
        .catch((error) => console.log(JSON.stringify({ step, error: String(error.message ?? error) })));
    } else if (step.startsWith("staged:")) {
      const until = Date.now() + 10000;
      while (staged(step.slice(7)) === 0 && Date.now() < until) {
        await new Promise((resolve) => setTimeout(resolve, 20));
      }
      console.log(JSON.stringify({ step, files: staged(step.slice(7)) }));
    } else if (step === "ping") {
      const started = performance.now();
      await client.ping();
      console.log(JSON.stringify({ step, ms: performance.now() - started }));
    } else if (step === "close") {
      const pid = transport.pid;
      const started = performance.now();
      await client.close();
      closed = true;
      let alive = true;
      try { process.kill(pid, 0); } catch { alive = false; }
      console.log(JSON.stringify({ step, ms: performance.now() - started, alive }));
    } else if (step === "list") {
      const listed = await client.listTools();
      console.log(JSON.stringify({ step, tools: listed.tools }));
    } else if (step.startsWith("call:")) {
      const result = await client.callTool({ name: step.slice(5), arguments: { q: "text" } });
      console.log(JSON.stringify({ step, result }));
    }
  } catch (error) {
    console.log(JSON.stringify({ step, error: String(error.message ?? error) }));
  }
}
if (!closed) {
  console.log(JSON.stringify({ step: "done", version: client.getServerVersion() }));
  await client.close();
}
