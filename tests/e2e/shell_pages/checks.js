// The top page's checks. Each result goes back to the test through the "report" command.
const api = window.quorvel;
const frameResult = new Promise((resolve) => window.addEventListener('message', (e) => resolve(e.data)));

function report(name, ok, detail) {
  return api.core.invoke('report', { name, ok: !!ok, detail: String(detail === undefined ? '' : detail) });
}

async function check(name, body) {
  try {
    const [ok, detail] = await body();
    await report(name, ok, detail);
  } catch (e) {
    await report(name, false, 'threw: ' + e);
  }
}

(async () => {
  await check('echo', async () => {
    const args = { text: 'h\u00e9llo \u2028 "quoted"', list: [1, 2.5, null], nested: { ok: true } };
    const answer = await api.core.invoke('echo', args);
    return [JSON.stringify(answer) === JSON.stringify(args), JSON.stringify(answer)];
  });

  await check('refused', async () => {
    try {
      await api.core.invoke('forbidden', {});
      return [false, 'resolved'];
    } catch (e) {
      return [e === 'Command forbidden not allowed by ACL', e];
    }
  });

  await check('unknown', async () => {
    try {
      await api.core.invoke('no_such_command');
      return [false, 'resolved'];
    } catch (e) {
      return [e === 'Command no_such_command not found', e];
    }
  });

  await check('event', async () => {
    let received;
    const got = new Promise((resolve) => { received = resolve; });
    const id = await api.event.listen('ping', received);
    await api.core.invoke('send_ping', {});
    const event = await got;
    await api.event.unlisten('ping', id);
    return [event.event === 'ping' && event.payload && event.payload.n === 7, JSON.stringify(event)];
  });

  await check('post', async () => {
    const body = new Uint8Array(300000);
    for (let i = 0; i < body.length; i++) body[i] = (i * 7) % 251;
    const response = await fetch('e2e://localhost/echo-body', {
      method: 'POST', body, headers: { 'Content-Type': 'application/octet-stream', 'X-Check': 'yes' },
    });
    const back = new Uint8Array(await response.arrayBuffer());
    let same = response.status === 200 && back.length === body.length;
    for (let i = 0; same && i < body.length; i++) same = back[i] === body[i];
    return [same, response.status + ' ' + back.length];
  });

  await check('status', async () => {
    const response = await fetch('e2e://localhost/teapot');
    const text = await response.text();
    return [response.status === 418 && response.headers.get('X-Reason') === 'short and stout' && text === 'teapot',
            response.status + ' ' + response.headers.get('X-Reason') + ' ' + text];
  });

  await check('range', async () => {
    const response = await fetch('e2e://localhost/range');
    const text = await response.text();
    return [response.status === 206 && text === '56789abcde', response.status + ' ' + text];
  });

  await check('open', async () => {
    const opened = window.open('https://example.com/popup');
    return [opened === null, String(opened)];
  });

  await check('frame', async () => {
    const result = await frameResult;
    return [!result.hasInterface && result.forged === 'no handler' && result.bridged === 'no answer', JSON.stringify(result)];
  });

  await report('done', true, '');
})();
