// Drives `lumivane-engine -m lumivane.mcp_server` with a real MCP client from npm:
//   node run_client.mjs sdk|v2 <engine> <fake bridge script>
// sdk: @modelcontextprotocol/sdk (v1 client); v2: @modelcontextprotocol/client with its
// automatic protocol version negotiation. Exit 0 on success, 1 on failure, 77 to skip.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const SKIP = 77;
const [kind, engine, fixture] = process.argv.slice(2);
const here = path.dirname(fileURLToPath(import.meta.url));
const packages = { sdk: '@modelcontextprotocol/sdk', v2: '@modelcontextprotocol/client' };

if (!packages[kind] || !engine || !fixture) {
  console.error('usage: node run_client.mjs sdk|v2 <engine> <fake bridge script>');
  process.exit(2);
}
if (!fs.existsSync(path.join(here, 'node_modules', packages[kind], 'package.json'))) {
  console.log(`SKIP: ${packages[kind]} is not installed; run scripts/setup (npm ci --prefix tests/mcp_clients)`);
  process.exit(SKIP);
}

const { Client, StdioClientTransport } =
  kind === 'sdk'
    ? {
        ...(await import('@modelcontextprotocol/sdk/client/index.js')),
        ...(await import('@modelcontextprotocol/sdk/client/stdio.js')),
      }
    : {
        ...(await import('@modelcontextprotocol/client')),
        ...(await import('@modelcontextprotocol/client/stdio')),
      };

// Engine folder with the fake bridge script and its world, and a home folder whose
// configuration file the service reads.
const root = fs.mkdtempSync(path.join(os.tmpdir(), 'lumivane-mcp-client-'));
const resolveDir = path.join(root, 'engine', 'resolve');
const home = path.join(root, 'home');
const work = path.join(root, 'work');
fs.mkdirSync(resolveDir, { recursive: true });
fs.mkdirSync(home);
fs.copyFileSync(fixture, path.join(resolveDir, 'Lumivane_DeepSeek.py'));
const state = {
  reachable: true,
  project: 'Hochzeit Müller',
  timeline: 'Schnitt 1',
  timecode: '01:00:10:05',
  items: [
    { name: 'A001_C003.mov', token: 'ctx-a001', luts: ['', '/LUT/Lumivane/a001.cube'] },
    { name: 'A002_C001.mov', token: 'ctx-a002', luts: ['/LUT/x.cube'] },
  ],
  current: 0,
  tracks: { 1: [0, 1] },
  still: { width: 1600, height: 900 },
  fail: {},
  grade_result: { lut: '/LUT/Lumivane/a001_lumivane.cube', node: 3 },
};
fs.writeFileSync(path.join(resolveDir, 'fake_resolve_state.json'), JSON.stringify(state));
fs.writeFileSync(
  path.join(home, '.lumivane_deepseek.json'),
  JSON.stringify({ strength: 0.7, use_ai: false, node_index: 2, work_dir: work, last_reference: '' }),
);

const pngSize = (base64) => {
  const png = Buffer.from(base64, 'base64');
  assert.equal(png.subarray(0, 8).toString('hex'), '89504e470d0a1a0a');
  return [png.readUInt32BE(16), png.readUInt32BE(20)];
};
const textOf = (result) => JSON.parse(result.content[0].text);

const transport = new StdioClientTransport({
  command: engine,
  args: ['-m', 'lumivane.mcp_server'],
  env: {
    ...process.env,
    HOME: home,
    LUMIVANE_ENGINE_DIR: path.join(root, 'engine'),
    LUMIVANE_MCP_CONTEXT: JSON.stringify({ node_index: 4 }),
  },
  stderr: 'pipe',
});
let engineStderr = '';
transport.stderr?.on('data', (chunk) => (engineStderr += chunk));

const clientErrors = [];
const client = new Client(
  { name: `lumivane-test-${kind}`, version: '1.0.0' },
  kind === 'v2' ? { capabilities: {}, versionNegotiation: { mode: 'auto' } } : { capabilities: {} },
);
client.onerror = (error) => clientErrors.push(String(error));

let failed = false;
try {
  await client.connect(transport);
  const server = client.getServerVersion();
  assert.equal(server.name, 'lumivane');
  assert.equal(server.version, '1.2.0b2');
  // v2 probes with server/discover first and falls back to initialize on the error reply.
  const negotiated = client.getNegotiatedProtocolVersion?.() ?? transport.protocolVersion;
  if (kind === 'v2') assert.equal(negotiated, '2025-11-25');

  const { tools } = await client.listTools();
  assert.deepEqual(
    tools.map((t) => t.name),
    ['resolve_status', 'resolve_current_clip', 'resolve_list_clips', 'resolve_frame', 'resolve_grade_clip'],
  );
  assert.deepEqual(tools[4].inputSchema.required, ['context_id']);
  assert.equal(tools[4].annotations.destructiveHint, true);

  const status = textOf(await client.callTool({ name: 'resolve_status', arguments: {} }));
  assert.equal(status.connected, true);
  assert.equal(status.clip, 'A001_C003.mov');

  const clip = textOf(await client.callTool({ name: 'resolve_current_clip', arguments: {} }));
  assert.equal(clip.context_id, 'ctx-a001');
  assert.deepEqual(clip.nodes, [
    { index: 1, lut: '' },
    { index: 2, lut: '/LUT/Lumivane/a001.cube' },
  ]);

  const clips = textOf(await client.callTool({ name: 'resolve_list_clips', arguments: { track: 1 } }));
  assert.deepEqual(clips, { clips: [{ name: 'A001_C003.mov' }, { name: 'A002_C001.mov' }] });

  const badTrack = await client.callTool({ name: 'resolve_list_clips', arguments: { track: 0 } });
  assert.equal(badTrack.isError, true);
  assert.equal(badTrack.content[0].text, 'Ungültige Videospur.');

  // JSON.stringify writes a lone surrogate as the escape \ud83d; the service reads it as
  // Python would and answers under this call's id instead of a parse error without one.
  const surrogate = await client.callTool({ name: 'resolve_list_clips', arguments: { track: '\ud83d' } });
  assert.equal(surrogate.isError, true);
  assert.equal(surrogate.content[0].text, 'Ungültige Videospur.');

  const frame = await client.callTool({ name: 'resolve_frame', arguments: { include_reference: true } });
  assert.equal(frame.content.length, 2);
  assert.equal(JSON.parse(frame.content[0].text).context_id, 'ctx-a001');
  assert.equal(frame.content[1].type, 'image');
  assert.equal(frame.content[1].mimeType, 'image/png');
  const [width, height] = pngSize(frame.content[1].data);
  assert.equal(width, 1024);
  assert.ok(Math.abs(height - 576) <= 1, `height ${height}`);
  assert.deepEqual(
    fs.readdirSync(work).filter((name) => name.startsWith('lumivane-mcp-frame-')),
    [],
  );

  const graded = textOf(
    await client.callTool({ name: 'resolve_grade_clip', arguments: { context_id: clip.context_id, strength: 0.4 } }),
  );
  assert.deepEqual(graded, state.grade_result);
  const calls = fs
    .readFileSync(path.join(resolveDir, 'grade_calls.jsonl'), 'utf8')
    .trim()
    .split('\n')
    .map((line) => JSON.parse(line));
  assert.equal(calls.length, 1);
  assert.equal(calls[0].strength, 0.4);
  assert.equal(calls[0].use_ai, false);
  assert.equal(calls[0].settings.node_index, 4); // from LUMIVANE_MCP_CONTEXT
  assert.equal(calls[0].settings.strength, 0.7); // from the configuration file
  assert.equal(calls[0].expected_context, 'ctx-a001');

  // The clip changes: the old context id must be refused and nothing graded.
  fs.writeFileSync(path.join(resolveDir, 'fake_resolve_state.json'), JSON.stringify({ ...state, current: 1 }));
  const refused = await client.callTool({ name: 'resolve_grade_clip', arguments: { context_id: clip.context_id } });
  assert.equal(refused.isError, true);
  assert.equal(refused.content[0].text, 'Clip-Kontext hat sich geändert. Aktuellen Clip erneut lesen und dann graden.');
  assert.equal(fs.readFileSync(path.join(resolveDir, 'grade_calls.jsonl'), 'utf8').trim().split('\n').length, 1);

  await client.ping();
  // Whatever the bridge printed went to standard error, never into the protocol.
  assert.deepEqual(clientErrors, []);
  assert.match(engineStderr, /Fake-Resolve: get_resolve/);
  assert.match(engineStderr, /Fake-Resolve: Kindprogramm/);
  console.log(`${packages[kind]}: protocol ${negotiated ?? '(not reported)'}; five tools listed and called`);
} catch (error) {
  failed = true;
  console.error(`${packages[kind]} failed:`, error);
  console.error('engine stderr:\n' + engineStderr);
} finally {
  await client.close();
  fs.rmSync(root, { recursive: true, force: true });
}
process.exit(failed ? 1 : 0);
