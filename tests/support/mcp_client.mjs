// Drives `mirl mcp` with the official TypeScript SDK's client, as an MCP host would: connects,
// lists the tools, calls the given tools in turn and prints one JSON line
// {"server":…, "tools":[…], "calls":[{"name":…, "result":…}…]}.
// The client checks each result's structuredContent against the tool's outputSchema itself.
//
// Usage: node mcp_client.mjs MIRL CALLS_JSON [SERVER_ARG…]
// CALLS_JSON is [{"name":…, "arguments":{…}}…]; MIRL_CLIENTS_DIR names the node_modules folder
// the SDK is installed in.

import path from 'node:path';
import { pathToFileURL } from 'node:url';

const sdk = (file) =>
  import(pathToFileURL(path.join(process.env.MIRL_CLIENTS_DIR, '@modelcontextprotocol/sdk/dist/esm', file)).href);
const { Client } = await sdk('client/index.js');
const { StdioClientTransport } = await sdk('client/stdio.js');

const [mirl, callsJson, ...serverArgs] = process.argv.slice(2);
// The transport passes on only a few variables unless told otherwise; the server needs VESK_HOME.
const transport = new StdioClientTransport({
  command: mirl,
  args: ['mcp', ...serverArgs],
  env: { ...process.env },
  stderr: 'inherit',
});
const client = new Client({ name: 'mirl-tests', version: '1.0.0' });
await client.connect(transport);
const { tools } = await client.listTools();
const calls = [];
for (const { name, arguments: args } of JSON.parse(callsJson)) {
  calls.push({ name, result: await client.callTool({ name, arguments: args }) });
}
await client.close();
console.log(JSON.stringify({ server: client.getServerVersion(), tools, calls }));
