// Drives `lumaveste-agent mcp` through the MCP client library, as an assistant program would.
//   node client.mjs <agent executable> <control socket> list|call:<tool name> ...
// prints one JSON line per step: the tools listed, or the result of the call.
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
for (const step of steps) {
  try {
    if (step === "list") {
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
console.log(JSON.stringify({ step: "done", version: client.getServerVersion() }));
await client.close();
