// `trovex mcp` driven by the MCP TypeScript SDK client: initialisation, the
// tool list, the three tools in both retrieval modes, busy answers and a
// client that goes away.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';

const trovex = process.env.TROVEX_BIN;
const holdServer = process.env.TROVEX_MCP_HOLD_SERVER;
const pins = process.env.TROVEX_TEST_PINS_PROGRAM;
const worker = process.env.TROVEX_FAKE_EMBEDDING_WORKER;
let dir;
let db;

before(() => {
  dir = fs.realpathSync(fs.mkdtempSync(path.join(os.tmpdir(), 'trovex-mcp-client-')));
  const root = path.join(dir, 'root');
  fs.mkdirSync(path.join(root, 'src'), { recursive: true });
  fs.writeFileSync(path.join(root, 'glacier-report.txt'), 'Quarterly report: the glacier survey finished.\n');
  fs.writeFileSync(path.join(root, 'src', 'survey.rs'), 'fn count_glacier_words() -> usize {\n    0\n}\n');
  fs.writeFileSync(path.join(root, 'empty.txt'), '');
  db = path.join(dir, 'i.db');
  execFileSync(trovex, ['index', '--db', db, '--root', root], { stdio: 'ignore' });
});

after(() => fs.rmSync(dir, { recursive: true, force: true }));

// The server's command line in a retrieval mode; "hybrid" serves the embedded
// index that hybridIndex builds, through the fake worker.
function server(mode) {
  if (mode === 'lexical_only') return [trovex, ['mcp', '--db', db]];
  return [pins, ['mcp', '--db', path.join(dir, 'h.db'), '--model-dir', path.join(dir, 'models'),
    '--embedding-worker', worker]];
}

// The same tree indexed and embedded by the test build; the fake worker logs
// beside its model, so it gets a copy of the fixture models.
function hybridIndex() {
  fs.cpSync(process.env.TROVEX_FIXTURE_MODEL_DIR, path.join(dir, 'models'), { recursive: true });
  execFileSync(pins, ['index', '--db', path.join(dir, 'h.db'), '--root', path.join(dir, 'root')], { stdio: 'ignore' });
  execFileSync(pins, ['embed', '--db', path.join(dir, 'h.db'), '--model-dir', path.join(dir, 'models'),
    '--embedding-worker', worker, '--text-only'], { stdio: 'ignore' });
}

// The worker processes started so far, from the fake worker's log.
const workerPids = () => fs.readFileSync(path.join(dir, 'models', 'fake-worker.log'), 'utf8')
  .split('\n').filter((line) => line.startsWith('pid ')).map((line) => Number(line.slice(4)));

const isGone = (pid) => {
  try {
    process.kill(pid, 0);
    return false;
  } catch (error) {
    return error.code === 'ESRCH';
  }
};

async function start(command, args, env = undefined) {
  const transport = new StdioClientTransport({ command, args, stderr: 'pipe', env });
  let stderr = '';
  transport.stderr.on('data', (chunk) => { stderr += chunk; });
  const client = new Client({ name: 'trovex-tests', version: '1.0.0' });
  await client.connect(transport);
  return { client, transport, stderr: () => stderr };
}

const connect = (mode = 'lexical_only') => start(...server(mode));

const call = (client, name, args) => client.callTool({ name, arguments: args });

test('initialises and lists three read-only tools', async () => {
  const { client, stderr } = await connect();
  try {
    assert.deepEqual(client.getServerVersion(), { name: 'trovex', version: '0.1.0' });
    assert.equal(Buffer.byteLength(client.getInstructions()), 274);
    assert.deepEqual(client.getServerCapabilities(), { tools: {} });
    const { tools } = await client.listTools();
    assert.deepEqual(tools.map((t) => t.name), ['read_source', 'search', 'stats']);
    for (const tool of tools) {
      assert.deepEqual(tool.annotations,
        { destructiveHint: false, idempotentHint: true, openWorldHint: false, readOnlyHint: true });
      assert.equal(tool.outputSchema, undefined);
    }
    assert.deepEqual(tools[2].inputSchema, { properties: {}, type: 'object' });
    assert.deepEqual(tools[0].inputSchema.required, ['handle']);
    assert.deepEqual(tools[1].inputSchema.required, ['query']);
    assert.equal(tools[1].inputSchema.additionalProperties, false);
    assert.equal(stderr(), 'trovex MCP ready: lexical_only mode; stdio only\n');
  } finally {
    await client.close();
  }
});

test('search issues handles that read_source reads back; stats counts the index', async () => {
  const { client } = await connect();
  let handle;
  try {
    const found = await call(client, 'search', { query: 'glacier' });
    assert.equal(found.isError, false);
    assert.deepEqual(JSON.parse(found.content[0].text), found.structuredContent);
    const result = found.structuredContent;
    assert.equal(result.mode, 'lexical_only');
    assert.equal(result.semantic_available, false);
    assert.ok(result.results.length >= 1);
    const report = result.results.find((hit) => hit.filename === 'glacier-report.txt');
    assert.match(report.source_handle, /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
    handle = report.source_handle;

    const code = await call(client, 'search', { query: 'glacier', code_only: true });
    assert.deepEqual(code.structuredContent.results.map((hit) => hit.filename), ['survey.rs']);

    const source = await call(client, 'read_source', { handle });
    assert.equal(source.isError, false);
    assert.equal(source.structuredContent.text, 'Quarterly report: the glacier survey finished.\n');
    assert.deepEqual(source.structuredContent.source, { kind: 'line', number: 1 });
    assert.equal(source.structuredContent.may_be_truncated, false);

    const invalid = await call(client, 'read_source', { handle: 'x'.repeat(65) });
    assert.equal(invalid.isError, true);
    assert.deepEqual(invalid.structuredContent, { error: 'Invalid source handle' });

    const stats = await call(client, 'stats', { ignored: true });
    assert.deepEqual(stats.structuredContent,
      { files: { content_files: 2, files: 3 }, mode: 'lexical_only', semantic_available: false, worker: null });

    await assert.rejects(call(client, 'search', { query: 'glacier', top_k: 3 }),
      (error) => error.code === -32602 && /unknown field `top_k`/.test(error.message));
    await assert.rejects(call(client, 'nope', {}), (error) => error.code === -32602);
  } finally {
    await client.close();
  }

  // A handle of an earlier run is unknown to a new server.
  const next = await connect();
  try {
    const expired = await call(next.client, 'read_source', { handle });
    assert.deepEqual(expired.structuredContent, { error: 'Unknown or expired source handle; search again' });
  } finally {
    await next.client.close();
  }
});

test('a call during a running call is answered busy at once', async () => {
  const hold = path.join(dir, 'hold-busy');
  fs.writeFileSync(hold, '');
  const { client } = await start(holdServer, ['--db', db, '--hold', hold]);
  try {
    const first = call(client, 'search', { query: 'glacier' });
    const second = await call(client, 'search', { query: 'glacier' });
    assert.equal(second.isError, true);
    assert.deepEqual(second.structuredContent, { error: 'Search worker busy; retry after active call' });
    const stats = await call(client, 'stats', {});
    assert.deepEqual(stats.structuredContent, { error: 'Search worker busy; retry after active call' });
    fs.rmSync(hold);
    const done = await first;
    assert.equal(done.isError, false);
    assert.ok(done.structuredContent.results.length >= 1);
    // Free again once the answer has arrived.
    const after = await call(client, 'stats', {});
    assert.equal(after.isError, false);
  } finally {
    fs.rmSync(hold, { force: true });
    await client.close();
  }
});

test('the server finishes the call in flight and exits when its client goes away', async () => {
  const hold = path.join(dir, 'hold-gone');
  const status = path.join(dir, 'status-gone');
  fs.writeFileSync(hold, '');
  // The shell records how the server ended; a server killed by the client's
  // SIGTERM would leave no status behind.
  const { client, transport } = await start('/bin/sh',
    ['-c', '"$0" "$@"; echo $? > "$STATUS"', holdServer, '--db', db, '--hold', hold],
    { ...process.env, STATUS: status });
  const pid = transport.pid;
  const pending = call(client, 'search', { query: 'glacier' }).catch(() => 'closed');
  await new Promise((resolve) => setTimeout(resolve, 50));
  const closing = client.close();
  await new Promise((resolve) => setTimeout(resolve, 100));
  fs.rmSync(hold);
  await closing;
  await pending;  // answered or dropped with the connection, whichever came first
  const deadline = Date.now() + 20000;
  while (!fs.existsSync(status) && Date.now() < deadline) await new Promise((r) => setTimeout(r, 20));
  assert.equal(fs.readFileSync(status, 'utf8'), '0\n');
  assert.throws(() => process.kill(pid, 0), { code: 'ESRCH' });
});

test('hybrid mode: fused search hits, a source read through their handle and the worker in stats', async () => {
  hybridIndex();
  const { client, transport, stderr } = await connect('hybrid');
  const pid = transport.pid;
  try {
    assert.deepEqual(client.getServerVersion(), { name: 'trovex', version: '0.1.0' });
    const { tools } = await client.listTools();
    assert.deepEqual(tools.map((t) => t.name), ['read_source', 'search', 'stats']);
    assert.equal(stderr(), 'trovex MCP ready: hybrid mode; stdio only\n');

    const found = await call(client, 'search', { query: 'glacier survey' });
    assert.equal(found.isError, false);
    const result = found.structuredContent;
    assert.equal(result.mode, 'hybrid');
    assert.equal(result.semantic_available, true);
    const report = result.results.find((hit) => hit.filename === 'glacier-report.txt');
    assert.equal(report.match_kind, 'hybrid', JSON.stringify(result));

    const source = await call(client, 'read_source', { handle: report.source_handle });
    assert.equal(source.isError, false);
    assert.equal(source.structuredContent.text, 'Quarterly report: the glacier survey finished.\n');

    const stats = await call(client, 'stats', {});
    assert.equal(stats.isError, false);
    const { files, mode, semantic_available: semantic, worker: described } = stats.structuredContent;
    assert.deepEqual({ files, mode, semantic }, { files: { content_files: 2, files: 3 }, mode: 'hybrid', semantic: true });
    assert.equal(described.role, 'query', JSON.stringify(described));
    assert.equal(described.ready, true);
    assert.equal(described.dimensions, 768);
  } finally {
    await client.close();
  }
  // Neither the server nor any worker it started outlives the connection.
  const pids = [pid, ...workerPids()];
  assert.ok(pids.length >= 3);  // the embedding run's worker and the server's
  const deadline = Date.now() + 20000;
  while (!pids.every(isGone) && Date.now() < deadline) await new Promise((r) => setTimeout(r, 20));
  assert.deepEqual(pids.filter((p) => !isGone(p)), []);
});
