// Judges the fake OpenAI server with the official `openai` npm client: every
// scripted scenario is played through the client's stream helper (whose
// accumulator throws on any broken stream invariant) and iterated raw, and the
// plain endpoints are called through the client's own resources.
// Prints "N passed, N failed"; exits 1 when anything failed.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { existsSync, readdirSync, statSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { createInterface } from 'node:readline';
import { fileURLToPath } from 'node:url';
import OpenAI from 'openai';

const here = dirname(fileURLToPath(import.meta.url));
const repo = join(here, '..', '..', '..', '..');

// The fake program: $OPENAI_FAKE_BIN, else the default build, else the newest
// build directory that has one.
function findFake() {
  if (process.env.OPENAI_FAKE_BIN) return process.env.OPENAI_FAKE_BIN;
  const rel = join('tests', 'fakes', 'openai', 'openai_fake');
  const preferred = join(repo, 'build', 'default', rel);
  if (existsSync(preferred)) return preferred;
  const builds = join(repo, 'build');
  if (!existsSync(builds)) return null;
  const found = readdirSync(builds)
    .map((d) => join(builds, d, rel))
    .filter((p) => existsSync(p))
    .sort((a, b) => statSync(b).mtimeMs - statSync(a).mtimeMs);
  return found[0] ?? null;
}

async function startFake(bin) {
  const child = spawn(bin, [], { stdio: ['ignore', 'pipe', 'inherit'] });
  const lines = createInterface({ input: child.stdout });
  const port = await new Promise((resolve, reject) => {
    child.once('error', reject);
    child.once('exit', (code) => reject(new Error(`fake exited with ${code}`)));
    lines.once('line', (line) => resolve(Number(line.trim())));
  });
  return { child, base: `http://127.0.0.1:${port}` };
}

const bin = findFake();
if (!bin) {
  console.log('openai_fake not built: run the CMake build first (make build)');
  console.log('0 passed, 1 failed');
  process.exit(1);
}
const fake = await startFake(bin);
process.on('exit', () => fake.child.kill('SIGTERM'));
const baseURL = `${fake.base}/v1`;
const client = new OpenAI({ baseURL, apiKey: 'sk-test', maxRetries: 0 });

async function control(path, body) {
  const res = await fetch(`${fake.base}/_fake/${path}`, {
    method: body === undefined ? 'GET' : 'POST',
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  return res.json();
}
const script = (...turns) => control('turns', { turns });
const recorded = async () => (await control('requests')).requests;
const checkFailures = async () => (await control('failures')).failures;

const TERMINAL = new Set(['response.completed', 'response.failed', 'response.incomplete', 'error']);

// Raw iteration: event types in order, sequence numbers 0, 1, 2, ...,
// output_index given in the order items were added, one terminal event last.
async function rawEvents(params) {
  const stream = await client.responses.create({ ...params, stream: true });
  const events = [];
  for await (const event of stream) events.push(event);
  return events;
}

function assertWellFormed(events) {
  assert.ok(events.length > 0, 'no events');
  assert.equal(events[0].type, 'response.created');
  events.forEach((e, i) => assert.equal(e.sequence_number, i, `sequence_number of event ${i}`));
  let nextIndex = 0;
  for (const e of events) {
    if (e.type === 'response.output_item.added') assert.equal(e.output_index, nextIndex++);
  }
  const last = events[events.length - 1];
  assert.ok(TERMINAL.has(last.type), `last event is ${last.type}`);
  events.slice(0, -1).forEach((e) => assert.ok(!TERMINAL.has(e.type), `terminal ${e.type} mid-stream`));
}

// The helper's accumulation of a stream must equal what that stream's
// response.completed carries (the helper adds `parsed` and `parsed_arguments`).
function withoutParsed(value) {
  return JSON.parse(JSON.stringify(value, (key, v) => (key === 'parsed' || key === 'parsed_arguments' ? undefined : v)));
}

async function helperMatchesRaw(turn, params = { model: 'gpt-4.1', input: 'Hi' }) {
  await script(turn, turn);
  const stream = client.responses.stream(params);
  const seen = [];
  stream.on('event', (e) => seen.push(e));
  const final = await stream.finalResponse();
  assertWellFormed(seen);
  const completed = seen.at(-1);
  assert.equal(completed.type, 'response.completed');
  assert.equal(final.status, 'completed');
  assert.deepEqual(withoutParsed(final.output), completed.response.output);
  assert.deepEqual(final.usage, completed.response.usage);
  const events = await rawEvents(params);
  assertWellFormed(events);
  assert.deepEqual(events.map((e) => e.type), seen.map((e) => e.type));
  return { final, events };
}

// A scenario fails when the fake refused more of what was sent than the
// scenario provokes on purpose (`refusals`): a refusal the client never saw as
// an error is still a broken request.
const results = [];
async function scenario(name, fn, { refusals = 0 } = {}) {
  try {
    await control('reset', {});
    await fn();
    const failures = await checkFailures();
    assert.equal(failures.length, refusals, `refusals recorded by the fake: ${JSON.stringify(failures)}`);
    results.push({ name, ok: true });
    console.log(`ok   ${name}`);
  } catch (error) {
    results.push({ name, ok: false });
    console.log(`FAIL ${name}: ${error?.stack ?? JSON.stringify(error)}`);
  }
}

const weather = { name: 'get_weather', call_id: 'call_A', arguments: '{"city":"Paris","unit":"celsius"}' };

await scenario('text message', async () => {
  const text = 'Hi there! How can I help you today? ünïcödé ✓';
  const { final, events } = await helperMatchesRaw({ items: [{ message: text }], chunk: 4 });
  assert.equal(final.output_text, text);
  const types = events.map((e) => e.type);
  assert.deepEqual(types.slice(0, 4), ['response.created', 'response.in_progress',
    'response.output_item.added', 'response.content_part.added']);
  assert.deepEqual(types.slice(-4), ['response.output_text.done', 'response.content_part.done',
    'response.output_item.done', 'response.completed']);
  const deltas = events.filter((e) => e.type === 'response.output_text.delta').map((e) => e.delta);
  assert.equal(deltas.join(''), text);
});

await scenario('event-stream lines ended by a lone CR', async () => {
  const { final } = await helperMatchesRaw({ items: [{ message: 'Lines end in CR.' }], chunk: 4, line_end: '\r' });
  assert.equal(final.output_text, 'Lines end in CR.');
});

await scenario('two function calls in one response', async () => {
  const time = { name: 'get_time', call_id: 'call_B', arguments: '{}' };
  const { final } = await helperMatchesRaw({ items: [{ function_call: weather }, { function_call: time }], chunk: 5 });
  assert.deepEqual(final.output.map((o) => [o.type, o.call_id, o.name, o.arguments]), [
    ['function_call', 'call_A', 'get_weather', weather.arguments],
    ['function_call', 'call_B', 'get_time', '{}'],
  ]);
});

await scenario('argument deltas accumulate to the done arguments', async () => {
  await script({ items: [{ function_call: weather }], chunk: 3 });
  const stream = client.responses.stream({ model: 'gpt-4.1', input: 'Hi' });
  let snapshot = '';
  stream.on('response.function_call_arguments.delta', (e) => { snapshot = e.snapshot; });
  await stream.finalResponse();
  assert.equal(snapshot, weather.arguments);
});

await scenario('reasoning item then function call', async () => {
  const { final } = await helperMatchesRaw({ items: [{ reasoning: 'Need the weather tool.' }, { function_call: weather }] });
  assert.equal(final.output[0].type, 'reasoning');
  assert.deepEqual(final.output[0].summary, [{ type: 'summary_text', text: 'Need the weather tool.' }]);
});

await scenario('hosted web search then message', async () => {
  const { final, events } = await helperMatchesRaw({
    items: [{ web_search_call: { query: 'Paris weather' } }, { message: 'Sunny.' }],
  }, { model: 'gpt-4.1', input: 'Hi', tools: [{ type: 'web_search' }] });
  assert.equal(final.output[0].type, 'web_search_call');
  assert.equal(final.output[0].action.query, 'Paris weather');
  assert.equal(final.output[0].name, undefined);
  assert.ok(events.some((e) => e.type === 'response.web_search_call.searching'));
});

await scenario('hosted code interpreter then message', async () => {
  const { final } = await helperMatchesRaw({
    items: [{ code_interpreter_call: { code: 'print(2+2)' } }, { message: '4' }], chunk: 3,
  }, { model: 'gpt-4.1', input: 'Hi', tools: [{ type: 'code_interpreter', container: { type: 'auto' } }] });
  assert.equal(final.output[0].type, 'code_interpreter_call');
  assert.equal(final.output[0].code, 'print(2+2)');
  assert.equal(final.output_text, '4');
});

await scenario('usage with cached tokens', async () => {
  const { final } = await helperMatchesRaw({
    items: [{ message: 'ok' }], usage: { input_tokens: 80, output_tokens: 20, cached_tokens: 64, reasoning_tokens: 5 },
  });
  assert.equal(final.usage.input_tokens, 80);
  assert.equal(final.usage.output_tokens, 20);
  assert.equal(final.usage.total_tokens, 100);
  assert.equal(final.usage.input_tokens_details.cached_tokens, 64);
  assert.equal(final.usage.output_tokens_details.reasoning_tokens, 5);
});

await scenario('non-streamed create answers the completed response', async () => {
  await script({ items: [{ message: 'Plain answer.' }] });
  const response = await client.responses.create({ model: 'gpt-4.1', input: 'Hi' });
  assert.equal(response.status, 'completed');
  assert.equal(response.output_text, 'Plain answer.');
});

await scenario('response.failed is an ordinary terminal event', async () => {
  const turn = { failed: { code: 'server_error', message: 'The model failed to generate a response.' } };
  await script(turn, turn);
  const events = await rawEvents({ model: 'gpt-4.1', input: 'Hi' });
  assertWellFormed(events);
  assert.equal(events.at(-1).type, 'response.failed');
  const final = await client.responses.stream({ model: 'gpt-4.1', input: 'Hi' }).finalResponse();
  assert.equal(final.status, 'failed');
  assert.equal(final.error.message, 'The model failed to generate a response.');
});

await scenario('response.incomplete', async () => {
  const turn = { items: [{ message: 'Cut' }], incomplete: 'max_output_tokens' };
  await script(turn, turn);
  const events = await rawEvents({ model: 'gpt-4.1', input: 'Hi' });
  assertWellFormed(events);
  assert.equal(events.at(-1).type, 'response.incomplete');
  const final = await client.responses.stream({ model: 'gpt-4.1', input: 'Hi' }).finalResponse();
  assert.equal(final.status, 'incomplete');
  assert.equal(final.incomplete_details.reason, 'max_output_tokens');
});

await scenario('error event: yielded raw, rejected by the helper', async () => {
  const turn = { error_event: { code: 'server_error', message: 'Something went wrong' } };
  await script(turn, turn);
  const events = await rawEvents({ model: 'gpt-4.1', input: 'Hi' });
  assertWellFormed(events);
  assert.deepEqual([events.at(-1).type, events.at(-1).code, events.at(-1).message],
    ['error', 'server_error', 'Something went wrong']);
  await assert.rejects(client.responses.stream({ model: 'gpt-4.1', input: 'Hi' }).finalResponse());
});

const rateLimited = {
  http: {
    status: 429,
    headers: { 'retry-after': '20', 'x-ratelimit-remaining-requests': '0' },
    error: {
      message: 'Rate limit reached for gpt-4.1 in organization org-x on requests per min (RPM): Limit 3, Used 3, Requested 1. Please try again in 20s.',
      type: 'requests', param: null, code: 'rate_limit_exceeded',
    },
  },
};

await scenario('429 is a RateLimitError with OpenAI\'s message and headers', async () => {
  await script(rateLimited);
  const error = await client.responses.create({ model: 'gpt-4.1', input: 'Hi', stream: true }).then(
    () => null, (e) => e);
  assert.ok(error instanceof OpenAI.RateLimitError, `got ${error}`);
  assert.equal(error.status, 429);
  assert.equal(error.code, 'rate_limit_exceeded');
  assert.equal(error.type, 'requests');
  assert.equal(error.headers.get('retry-after'), '20');
  assert.ok(error.headers.get('x-request-id'));
  assert.match(error.message, /Please try again in 20s/);
});

await scenario('429 with retry-after-ms is retried by the client', async () => {
  const retrying = new OpenAI({ baseURL, apiKey: 'sk-test', maxRetries: 1 });
  await script({ http: { ...rateLimited.http, headers: { 'retry-after-ms': '10' } } }, { items: [{ message: 'after retry' }] });
  const final = await retrying.responses.stream({ model: 'gpt-4.1', input: 'Hi' }).finalResponse();
  assert.equal(final.output_text, 'after retry');
  const seen = (await recorded()).filter((r) => r.path === '/v1/responses');
  assert.deepEqual(seen.map((r) => r.headers['x-stainless-retry-count']), ['0', '1']);
  assert.equal(seen[0].headers.authorization, 'Bearer sk-test');
});

await scenario('500 is an InternalServerError', async () => {
  await script({ http: { status: 500, error: { message: 'The server had an error while processing your request.' } } });
  await assert.rejects(client.responses.create({ model: 'gpt-4.1', input: 'Hi' }),
    (e) => e instanceof OpenAI.InternalServerError && e.status === 500);
});

await scenario('stream cut mid-way never reaches a terminal event', async () => {
  const turn = { items: [{ message: 'This will be cut off somewhere.' }], chunk: 2, truncate_after: 5 };
  await script(turn, turn);
  const events = [];
  let failed = false;
  try {
    const stream = await client.responses.create({ model: 'gpt-4.1', input: 'Hi', stream: true });
    for await (const e of stream) events.push(e);
  } catch {
    failed = true;
  }
  assert.ok(failed || events.length === 5, `events ${events.length}`);
  assert.ok(!events.some((e) => TERMINAL.has(e.type)));
  await assert.rejects(client.responses.stream({ model: 'gpt-4.1', input: 'Hi' }).finalResponse());
});

await scenario('a function_call_output without its call is refused with 400', async () => {
  await script({ items: [{ message: 'never' }] });
  await assert.rejects(client.responses.create({
    model: 'gpt-4.1',
    input: [{ type: 'function_call_output', call_id: 'call_X', output: 'x' }],
  }), (e) => e instanceof OpenAI.BadRequestError && /No tool call found/.test(e.message));
}, { refusals: 1 });

await scenario('a function_call without its output is refused with 400', async () => {
  await assert.rejects(client.responses.create({
    model: 'gpt-4.1',
    input: [{ role: 'user', content: 'Hi' },
      { type: 'function_call', call_id: 'call_Y', name: 'f', arguments: '{}' }],
  }), (e) => e instanceof OpenAI.BadRequestError && /No tool output found for function call call_Y/.test(e.message));
}, { refusals: 1 });

await scenario('models: list and retrieve', async () => {
  const ids = [];
  for await (const model of client.models.list()) ids.push([model.id, model.owned_by, model.object]);
  assert.deepEqual(ids[0], ['gpt-4.1', 'openai', 'model']);
  assert.ok(ids.length >= 3);
  assert.equal((await client.models.retrieve('gpt-4.1')).id, 'gpt-4.1');
  await assert.rejects(client.models.retrieve('nope'), (e) => e instanceof OpenAI.NotFoundError);
});

await scenario('embeddings: base64 by default, equal to the float form', async () => {
  const b64 = await client.embeddings.create({ model: 'text-embedding-3-small', input: 'hello world' });
  const floats = await client.embeddings.create({ model: 'text-embedding-3-small', input: 'hello world', encoding_format: 'float' });
  const a = b64.data[0].embedding;
  assert.equal(a.length, 1536);
  assert.deepEqual(a, floats.data[0].embedding);
  const norm = Math.sqrt(a.reduce((s, v) => s + v * v, 0));
  assert.ok(Math.abs(norm - 1) < 1e-4, `norm ${norm}`);
  const sent = (await recorded()).filter((r) => r.path === '/v1/embeddings');
  assert.equal(sent[0].body.encoding_format, 'base64');
  const batch = await client.embeddings.create({ model: 'text-embedding-3-small', input: ['a', 'b'] });
  assert.deepEqual(batch.data.map((d) => d.index), [0, 1]);
});

await scenario('responses.compact', async () => {
  const compacted = await client.responses.compact({
    model: 'gpt-4.1',
    input: [{ role: 'user', content: 'Weather in Paris?' },
      { type: 'message', role: 'assistant', content: [{ type: 'output_text', text: 'Sunny.' }] }],
  });
  assert.equal(compacted.object, 'response.compaction');
  assert.deepEqual(compacted.output.map((o) => o.type), ['message', 'compaction']);
  assert.equal(compacted.output[0].content[0].text, 'Weather in Paris?');
  assert.ok(compacted.usage.total_tokens > 0);
});

await scenario('unknown URL is OpenAI\'s JSON 404', async () => {
  await assert.rejects(client.get('/nothing/here'),
    (e) => e instanceof OpenAI.NotFoundError && /Invalid URL/.test(e.message));
});

fake.child.kill('SIGTERM');
const passed = results.filter((r) => r.ok).length;
const failed = results.length - passed;
console.log(`${passed} passed, ${failed} failed`);
process.exit(failed === 0 ? 0 : 1);
