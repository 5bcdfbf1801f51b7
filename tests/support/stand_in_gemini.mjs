// A stand-in for the Gemini API, so that the real Gemini CLI can run in tests without the
// internet. No dependencies: Node's own http module.
//
//   node stand_in_gemini.mjs --log REQUESTS.jsonl [--script SCRIPT.json]
//
// Listens on 127.0.0.1 at a port the system picks and prints that port as one line on
// standard output. Every request is appended to the log as one JSON line
// {"method","path","turn","body"} (body parsed when it is JSON) before it is answered, so a
// test that sees its line knows the request reached the model.
//
// The session's own turns are the streamed requests (`:streamGenerateContent`); side calls
// (summaries, checks) get a short text. The script says what the turns answer:
//   {"turns": [TURN, ...], "then": TURN}
// The n-th turn gets turns[n], and every one after the list gets `then` (default: the text
// "Done."). A TURN is
//   {"text": "..."}                                   a text answer, or
//   {"call": {"name": "run_shell_command", "args": {...}}}   a call of any tool,
// either with "delay_ms": N to answer only after N milliseconds. The script is read afresh at
// every request, so a test may rewrite it between turns.
//
// With "background": {"when": PHRASE, "command": COMMAND} the stand-in acts as a model that
// follows an instruction to start a command in the background: a request whose newest user
// message (a prompt, a steering update, a hook's context or a block reason, not a tool's
// result) holds PHRASE is answered with a call of run_shell_command running COMMAND with
// is_background true, before the scripted turn that the next request then gets.

import fs from 'node:fs';
import http from 'node:http';

function argument(name) {
    const at = process.argv.indexOf(name);
    return at > 0 && at + 1 < process.argv.length ? process.argv[at + 1] : undefined;
}

const logPath = argument('--log');
const scriptPath = argument('--script');
if (!logPath) {
    process.stderr.write('usage: stand_in_gemini.mjs --log FILE [--script FILE]\n');
    process.exit(2);
}
fs.writeFileSync(logPath, '', { mode: 0o600 });

let turnsAnswered = 0;

function readScript() {
    if (!scriptPath) return {};
    try {
        return JSON.parse(fs.readFileSync(scriptPath, 'utf8'));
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

// The text of the newest user message of a turn request, or "" when it is a tool's result.
function newestUserText(body) {
    const contents = Array.isArray(body?.contents) ? body.contents : [];
    const last = contents[contents.length - 1];
    if (!last || last.role !== 'user' || !Array.isArray(last.parts)) return '';
    if (last.parts.some((part) => part.functionResponse)) return '';
    return last.parts.map((part) => (typeof part.text === 'string' ? part.text : '')).join('');
}

// The background call the script asks for in answer to `body`, or undefined.
function backgroundCall(body) {
    const background = readScript().background;
    if (!background || !background.when || !background.command) return undefined;
    if (!newestUserText(body).includes(background.when)) return undefined;
    return {
        call: {
            name: 'run_shell_command',
            args: { command: background.command, description: 'wait for messages', is_background: true },
        },
    };
}

function candidate(turn) {
    const part = turn.call ? { functionCall: { name: turn.call.name, args: turn.call.args ?? {} } }
                           : { text: String(turn.text ?? 'Done.') };
    return {
        candidates: [{ content: { role: 'model', parts: [part] }, finishReason: 'STOP', index: 0 }],
        usageMetadata: { promptTokenCount: 10, candidatesTokenCount: 5, totalTokenCount: 15 },
    };
}

function sendJson(response, status, object) {
    const body = JSON.stringify(object);
    response.writeHead(status, { 'content-type': 'application/json', 'content-length': Buffer.byteLength(body) });
    response.end(body);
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
        const turn = request.method === 'POST' && path.includes(':streamGenerateContent');
        fs.appendFileSync(logPath, JSON.stringify({ method: request.method, path, turn, body }) + '\n');

        if (request.method !== 'POST') return sendJson(response, 200, {});
        if (path.includes(':countTokens')) return sendJson(response, 200, { totalTokens: 10 });
        if (!turn) return sendJson(response, 200, candidate({ text: 'Stand-in summary' }));

        const next = backgroundCall(body) ?? nextTurn();
        const answer = () => {
            response.writeHead(200, { 'content-type': 'text/event-stream', 'cache-control': 'no-cache' });
            response.end(`data: ${JSON.stringify(candidate(next))}\n\n`);
        };
        const delay = Number(next.delay_ms ?? 0);
        if (delay > 0) setTimeout(answer, delay);
        else answer();
    });
});

server.listen(0, '127.0.0.1', () => {
    process.stdout.write(`${server.address().port}\n`);
});
// Ended by the test with SIGTERM; let it end at once.
process.on('SIGTERM', () => process.exit(0));
