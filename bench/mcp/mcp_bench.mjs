// MCP tool-call latency through the TypeScript SDK client (search,
// read_source, stats and ping), beside the same lexical searches in process
// and as one `trovex search --json` process each, and the start-up time of
// `trovex mcp` to its readiness line.
//
//   node bench/mcp/mcp_bench.mjs BUILD_DIR
//
// The index of TROVEX_BENCH_TREE (default /usr/include) is kept in
// TROVEX_BENCH_MCP_INDEX (default /tmp/trovex-bench-mcp.db) and built when
// missing. The client packages come from the client tests' folder (run
// `npm ci` there first).
import { createRequire } from 'node:module';
import { execFileSync, spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const clientDir = path.join(here, '../../trovex-cli/mcp/tests/client');
const require = createRequire(path.join(clientDir, 'package.json'));
const { Client } = await import(require.resolve('@modelcontextprotocol/sdk/client/index.js'));
const { StdioClientTransport } = await import(require.resolve('@modelcontextprotocol/sdk/client/stdio.js'));

const build = path.resolve(process.argv[2] ?? 'build');
const trovex = path.join(build, 'bin/trovex');
const inprocess = path.join(build, 'bin/trovex_mcp_inprocess_search');
const tree = process.env.TROVEX_BENCH_TREE ?? '/usr/include';
const db = process.env.TROVEX_BENCH_MCP_INDEX ?? '/tmp/trovex-bench-mcp.db';
const queries = ['vector', 'malloc', 'pthread_mutex_lock', 'size_t', 'socket', 'uint32_t', 'errno', 'memcpy'];
const rounds = Number(process.env.TROVEX_BENCH_ROUNDS ?? 25);

if (!fs.existsSync(db)) execFileSync(trovex, ['index', '--db', db, '--root', tree], { stdio: 'inherit' });

const ms = (start) => Number(process.hrtime.bigint() - start) / 1e6;
function summary(samples) {
  const sorted = [...samples].sort((a, b) => a - b);
  const at = (q) => sorted[Math.min(sorted.length - 1, Math.floor(q * sorted.length))];
  return { calls: sorted.length, median_ms: +at(0.5).toFixed(4), p95_ms: +at(0.95).toFixed(4) };
}

// Start-up: spawn to the readiness line on standard error.
async function startup() {
  const start = process.hrtime.bigint();
  const child = spawn(trovex, ['mcp', '--db', db], { stdio: ['pipe', 'ignore', 'pipe'] });
  await new Promise((resolve) => child.stderr.on('data', (d) => { if (String(d).includes('ready')) resolve(); }));
  const elapsed = ms(start);
  child.stdin.end();
  await new Promise((resolve) => child.on('close', resolve));
  return elapsed;
}
const startups = [];
for (let i = 0; i < 20; ++i) startups.push(await startup());

const transport = new StdioClientTransport({ command: trovex, args: ['mcp', '--db', db], stderr: 'ignore' });
const client = new Client({ name: 'trovex-bench', version: '1.0.0' });
await client.connect(transport);
const timed = async (samples, fn) => { const start = process.hrtime.bigint(); const r = await fn(); samples.push(ms(start)); return r; };

const search = [], read = [], stats = [], ping = [];
const handles = [];
for (let round = 0; round < 3; ++round)  // warm the page cache and statements
  for (const query of queries) await client.callTool({ name: 'search', arguments: { query } });
for (let round = 0; round < rounds; ++round) {
  for (const query of queries) {
    const r = await timed(search, () => client.callTool({ name: 'search', arguments: { query } }));
    const handle = r.structuredContent.results.find((hit) => hit.source_handle)?.source_handle;
    if (handle && handles.length < 200) handles.push(handle);
  }
}
for (let round = 0; round < rounds; ++round) {
  for (const handle of handles.slice(0, queries.length))
    await timed(read, () => client.callTool({ name: 'read_source', arguments: { handle } }));
  for (let i = 0; i < queries.length; ++i) await timed(stats, () => client.callTool({ name: 'stats', arguments: {} }));
  for (let i = 0; i < queries.length; ++i) await timed(ping, () => client.ping());
}
await client.close();

const processes = [];
for (let round = 0; round < Math.max(3, Math.floor(rounds / 5)); ++round)
  for (const query of queries) {
    const start = process.hrtime.bigint();
    const r = spawnSync(trovex, ['search', '--db', db, query, '--json'], { stdio: ['ignore', 'pipe', 'ignore'] });
    if (r.status !== 0) throw new Error(`trovex search failed for ${query}`);
    processes.push(ms(start));
  }

const floor = JSON.parse(execFileSync(inprocess, [db, String(rounds), ...queries]).toString());
const result = {
  tree, queries,
  startup_to_readiness: summary(startups),
  mcp_search: summary(search),
  mcp_read_source: summary(read),
  mcp_stats: summary(stats),
  mcp_ping: summary(ping),
  inprocess: floor,
  trovex_search_json_process: summary(processes),
};
console.log(JSON.stringify(result, null, 2));
