// Runs inside a frame: the page interface must be absent here, and a message posted straight to the
// handler (without the top frame's key) must be refused.
(async () => {
  const hasInterface = typeof window.quorvel !== 'undefined';
  let forged = 'no handler';
  try {
    const channel = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.shellIpc;
    if (channel) {
      const reply = await channel.postMessage(JSON.stringify({ key: 'guess', cmd: 'echo', args: { from: 'frame' } }));
      const answer = JSON.parse(reply);
      forged = answer.ok ? 'accepted' : answer.error;
    }
  } catch (e) {
    forged = 'threw: ' + e;
  }
  parent.postMessage({ hasInterface, forged }, '*');
})();
