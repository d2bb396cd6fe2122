// Follows one session's event stream with the EventSource client until it has reconnected
// at least once and the stream has been quiet for a while, then prints what it saw as JSON.
//   node sse_client.mjs <base url> <bearer token> <client session> <session id>
import { EventSource } from 'eventsource';

const [base, token, clientSession, sessionId] = process.argv.slice(2);
const quietMs = 4000;
const deadline = Date.now() + 90000;

let connections = 0;
const seen = [];
let lastArrival = Date.now();

const source = new EventSource(`${base}/events/stream/${sessionId}`, {
  fetch: (input, init) => {
    connections += 1;
    return fetch(input, {
      ...init,
      headers: { ...init.headers, Authorization: `Bearer ${token}`, 'X-Tavrin-Client-Session': clientSession },
    });
  },
});

source.addEventListener('tavrin', (event) => {
  const data = JSON.parse(event.data);
  if (String(data.sequence) !== event.lastEventId) {
    console.error(`id ${event.lastEventId} does not match sequence ${data.sequence}`);
    process.exit(1);
  }
  seen.push(data.sequence);
  lastArrival = Date.now();
});

const timer = setInterval(() => {
  const quiet = Date.now() - lastArrival > quietMs;
  if ((connections >= 2 && quiet) || Date.now() > deadline) {
    clearInterval(timer);
    source.close();
    let duplicates = 0;
    let gaps = 0;
    for (let i = 1; i < seen.length; i += 1) {
      if (seen[i] <= seen[i - 1]) duplicates += 1;
      else if (seen[i] !== seen[i - 1] + 1) gaps += 1;
    }
    console.log(JSON.stringify({
      connections, events: seen.length, first: seen[0] ?? 0, last: seen[seen.length - 1] ?? 0, duplicates, gaps,
    }));
    process.exit(0);
  }
}, 200);
