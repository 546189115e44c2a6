// Stands in for the web frontend when the program is built without it: opens the bridge so the
// window can be seen to work.
const token = new URLSearchParams(location.search).get('t');
if (token) {
  const socket = new WebSocket(`ws://${location.host}/bridge?t=${token}`);
  socket.onopen = () => {
    socket.send(JSON.stringify({ t: 'call', id: 0, cmd: 'plugin:event|listen', args: { event: 'ready' } }));
  };
}
