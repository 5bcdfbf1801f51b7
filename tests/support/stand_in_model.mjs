// A stand-in for the model's HTTP API, so that the real Claude Code CLI (Messages API) and the
// real Codex CLI (Responses API) can run in tests without the internet. No dependencies: Node's
// own http module.
//
//   node stand_in_model.mjs --log REQUESTS.jsonl [--script SCRIPT.json]
//
// Listens on 127.0.0.1 at a port the system picks and prints that port as one line on
// standard output. Every request is appended to the log as one JSON line
// {"method","path","tools","body"} (body parsed when it is JSON, else the raw text) before it
// is answered, so a test that sees its line knows the request reached the model.
//
// The script says what the model answers to the session's own turns, the requests that carry
// a non-empty `tools` list (side calls such as titles carry none and get a short text):
//   {"turns": [TURN, ...], "then": TURN}
// The n-th request with tools gets turns[n], and every one after the list gets `then`
// (default: the text "Done."); a rewritten script starts again from its first turn. A TURN is
//   {"text": "..."}                                   a text answer, or
//   {"tool_use": {"name": "Bash", "input": {...}}}    a call of any tool (for the Responses
//                                                     API "namespace" names an MCP server's
//                                                     tools, e.g. "mcp__mirl"),
// either with "delay_ms": N to answer only after N milliseconds. The script is read afresh at
// every request, so a test may rewrite it between turns.
//
// POST /v1/messages answers as server-sent events when the request asks for a stream;
// POST /v1/responses always streams; count_tokens and every other request get a small JSON
// object. Each logged line of a Responses request also carries the `x-codex-turn-metadata`
// header, parsed, as "turn_metadata".

import fs from 'node:fs';
import http from 'node:http';

function argument(name) {
    const at = process.argv.indexOf(name);
    return at > 0 && at + 1 < process.argv.length ? process.argv[at + 1] : undefined;
}

const logPath = argument('--log');
const scriptPath = argument('--script');
if (!logPath) {
    process.stderr.write('usage: stand_in_model.mjs --log FILE [--script FILE]\n');
    process.exit(2);
}
fs.writeFileSync(logPath, '', { mode: 0o600 });

let turnsAnswered = 0;
let messageCount = 0;

let scriptText = '';

// A script rewritten by the test starts its turns from the first again.
function readScript() {
    if (!scriptPath) return {};
    try {
        const text = fs.readFileSync(scriptPath, 'utf8');
        if (text !== scriptText) {
            scriptText = text;
            turnsAnswered = 0;
        }
        return JSON.parse(text);
    } catch {
        return {};
    }
}

function nextTurn() {
    const script = readScript();
    const turns = Array.isArray(script.turns) ? script.turns : [];
    const turn = turnsAnswered < turns.length ? turns[turnsAnswered] : (script.then ?? { text: 'Done.' });
    turnsAnswered += 1;
    return turn;
}

// The content blocks and stop reason of a turn.
function answerOf(turn) {
    if (turn.tool_use) {
        messageCount += 1;
        return {
            blocks: [{
                type: 'tool_use',
                id: `toolu_stand_in_${messageCount}`,
                name: turn.tool_use.name,
                input: turn.tool_use.input ?? {},
            }],
            stopReason: 'tool_use',
        };
    }
    return { blocks: [{ type: 'text', text: String(turn.text ?? 'Done.') }], stopReason: 'end_turn' };
}

// The Responses API's events for one turn: the output items, then the completion.
function sendResponsesStream(response, model, turn) {
    response.writeHead(200, { 'content-type': 'text/event-stream', 'cache-control': 'no-cache' });
    const event = (name, data) => response.write(`event: ${name}\ndata: ${JSON.stringify({ type: name, ...data })}\n\n`);
    messageCount += 1;
    const id = `resp_stand_in_${messageCount}`;
    event('response.created', { response: { id, object: 'response', model, status: 'in_progress', output: [] } });
    let item;
    if (turn.tool_use) {
        item = {
            type: 'function_call',
            id: `fc_stand_in_${messageCount}`,
            call_id: `call_stand_in_${messageCount}`,
            name: turn.tool_use.name,
            arguments: JSON.stringify(turn.tool_use.input ?? {}),
            status: 'completed',
        };
        if (turn.tool_use.namespace) item.namespace = turn.tool_use.namespace;
    } else {
        item = {
            type: 'message',
            id: `msg_stand_in_${messageCount}`,
            role: 'assistant',
            status: 'completed',
            content: [{ type: 'output_text', text: String(turn.text ?? 'Done.'), annotations: [] }],
        };
    }
    event('response.output_item.added', { output_index: 0, item: { ...item, status: 'in_progress' } });
    if (item.type === 'message') {
        event('response.output_text.delta', { item_id: item.id, output_index: 0, content_index: 0, delta: item.content[0].text });
    }
    event('response.output_item.done', { output_index: 0, item });
    event('response.completed', {
        response: {
            id, object: 'response', model, status: 'completed', output: [item],
            usage: {
                input_tokens: 10, input_tokens_details: { cached_tokens: 0 },
                output_tokens: 5, output_tokens_details: { reasoning_tokens: 0 }, total_tokens: 15,
            },
        },
    });
    response.end();
}

function sendJson(response, status, object) {
    const body = JSON.stringify(object);
    response.writeHead(status, { 'content-type': 'application/json', 'content-length': Buffer.byteLength(body) });
    response.end(body);
}

function messageObject(model, content, stopReason) {
    messageCount += 1;
    return {
        id: `msg_stand_in_${messageCount}`,
        type: 'message',
        role: 'assistant',
        model,
        content,
        stop_reason: stopReason,
        stop_sequence: null,
        usage: { input_tokens: 10, output_tokens: 5 },
    };
}

function sendStream(response, model, blocks, stopReason) {
    response.writeHead(200, { 'content-type': 'text/event-stream', 'cache-control': 'no-cache' });
    const event = (name, data) => response.write(`event: ${name}\ndata: ${JSON.stringify({ type: name, ...data })}\n\n`);
    const start = messageObject(model, [], null);
    start.usage = { input_tokens: 10, output_tokens: 1 };
    event('message_start', { message: start });
    blocks.forEach((block, index) => {
        if (block.type === 'text') {
            event('content_block_start', { index, content_block: { type: 'text', text: '' } });
            event('content_block_delta', { index, delta: { type: 'text_delta', text: block.text } });
        } else {
            event('content_block_start', {
                index,
                content_block: { type: 'tool_use', id: block.id, name: block.name, input: {} },
            });
            event('content_block_delta', {
                index,
                delta: { type: 'input_json_delta', partial_json: JSON.stringify(block.input) },
            });
        }
        event('content_block_stop', { index });
    });
    event('message_delta', { delta: { stop_reason: stopReason, stop_sequence: null }, usage: { output_tokens: 5 } });
    event('message_stop', {});
    response.end();
}

const server = http.createServer((request, response) => {
    const chunks = [];
    request.on('data', (chunk) => chunks.push(chunk));
    request.on('end', () => {
        const raw = Buffer.concat(chunks).toString('utf8');
        let body = raw;
        try {
            body = raw ? JSON.parse(raw) : null;
        } catch {
            // not JSON: logged as the text it is
        }
        const path = request.url ?? '';
        const withTools = body !== null && typeof body === 'object' && Array.isArray(body.tools) && body.tools.length > 0;
        const line = { method: request.method, path, tools: withTools, body };
        const metadata = request.headers['x-codex-turn-metadata'];
        if (typeof metadata === 'string') {
            try {
                line.turn_metadata = JSON.parse(metadata);
            } catch {
                line.turn_metadata = metadata;
            }
        }
        fs.appendFileSync(logPath, JSON.stringify(line) + '\n');

        if (request.method !== 'POST') return sendJson(response, 200, {});
        if (path.includes('count_tokens')) return sendJson(response, 200, { input_tokens: 10 });
        if (path.startsWith('/v1/responses')) {
            const turn = withTools ? nextTurn() : { text: 'Stand-in title' };
            const answer = () => sendResponsesStream(response, (body && body.model) || 'stand-in', turn);
            const delay = Number(turn.delay_ms ?? 0);
            if (delay > 0) setTimeout(answer, delay);
            else answer();
            return undefined;
        }
        if (!path.startsWith('/v1/messages')) return sendJson(response, 200, {});

        const turn = withTools ? nextTurn() : { text: 'Stand-in title' };
        const { blocks, stopReason } = answerOf(turn);
        const model = (body && body.model) || 'stand-in';
        const answer = () => {
            if (body && body.stream) sendStream(response, model, blocks, stopReason);
            else sendJson(response, 200, messageObject(model, blocks, stopReason));
        };
        const delay = Number(turn.delay_ms ?? 0);
        if (delay > 0) setTimeout(answer, delay);
        else answer();
    });
});

server.listen(0, '127.0.0.1', () => {
    process.stdout.write(`${server.address().port}\n`);
});
// Ended by the test with SIGTERM; let it end at once.
process.on('SIGTERM', () => process.exit(0));
