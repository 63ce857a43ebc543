// Runs inside a frame: the page interface must be absent here, the handler must not exist in the frame's
// world, and a call handed to this document's (absent) bridge must get no answer.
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
  const bridged = await new Promise((resolve) => {
    document.addEventListener('__shell_reply', () => resolve('answered'));
    document.dispatchEvent(new CustomEvent('__shell_call', { detail: JSON.stringify({ id: 1, cmd: 'echo', args: { from: 'frame' } }) }));
    setTimeout(() => resolve('no answer'), 300);
  });
  parent.postMessage({ hasInterface, forged, bridged }, '*');
})();
