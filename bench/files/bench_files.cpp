// File transfer over QUIC on loopback against a plain TCP copy of the same bytes, measured in the
// same run: one 1 GiB file (MB/s) and a folder of 10,000 small files (files/s).
//
// Usage: bench_files [big file MiB = 1024] [small files = 10000] [small file bytes = 4096]

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "tervalon/services/file_service.h"
#include "tervalon/services/payload_queue.h"
#include "tervalon/transport/control.h"
#include "tervalon/transport/quic.h"
#include "tervalon/transport/stream_types.h"

namespace fs = std::filesystem;
using namespace tervalon;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// Times the same files going through two FileService objects over QUIC and then through
// tcp_copy(), and prints the rates and their ratio. main makes the files in a temporary directory,
// joins two Sides by a connection and a control stream, and lets wire() start three coroutines per
// side. out_pump() moves queued payloads to the control stream, in_pump() hands arriving ones to
// the service, and accept_pump() passes it the incoming file streams. The host's transfer events
// reach Counter, on which main blocks to stop the clock. The shutdown at the end follows a fixed
// order, so that the pumps finish before their io contexts stop.
[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "bench_files: %s\n", what.c_str());
  std::exit(1);
}

double seconds_since(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

// Counts the ends of the receiving side's transfers.
struct Counter {
  // Guards the fields below: the host service's callback writes them while main waits.
  std::mutex mu;
  std::condition_variable cv;
  std::size_t finished = 0;
  std::size_t failed = 0;
  std::string last_error;
  // Only the two final events count; others, such as progress, are ignored.
  void on(const session::TransferEvent& e) {
    if (auto* f = std::get_if<session::TransferEvent::Failed>(&e.value)) {
      std::lock_guard l(mu);
      ++failed;
      last_error = f->error;
      cv.notify_all();
    } else if (std::holds_alternative<session::TransferEvent::Finished>(e.value)) {
      std::lock_guard l(mu);
      ++finished;
      cv.notify_all();
    }
  }
  // Failures count towards n as well, so a failed transfer ends the wait and then the program
  // instead of leaving main blocked. n counts from the last reset().
  void wait_for(std::size_t n) {
    std::unique_lock l(mu);
    cv.wait(l, [&] { return finished + failed >= n; });
    if (failed) die("a transfer failed: " + last_error);
  }
  // Call it only when no transfer is under way, or a late end would be counted in the next
  // measurement.
  void reset() {
    std::lock_guard l(mu);
    finished = failed = 0;
  }
};

// ------------------------------------------------------------------------------------------------
// The QUIC side: two file services joined by a loopback connection, as in a session.

struct Side {
  std::shared_ptr<transport::Connection> connection;
  std::shared_ptr<session::PayloadQueue> queue;
  // Optional because the service can be built only once the queue exists, and because main
  // destroys it at a chosen point of the shutdown.
  std::optional<session::FileService> files;
};

// Runs until the queue gives nothing more or a send fails. The shared pointers are taken by value,
// so the coroutine keeps both objects alive.
Task<void> out_pump(std::shared_ptr<session::PayloadQueue> q, std::shared_ptr<transport::MsgSender> s) {
  while (auto p = co_await q->recv())
    if (!co_await s->send_payload(std::move(*p))) break;
}

// Stops on an error (`!m`) as well as on the end of the stream (`!*m`); a message without a
// payload is passed over.
Task<void> in_pump(std::shared_ptr<transport::MsgReceiver> r, session::FileService files) {
  for (;;) {
    auto m = co_await r->recv();
    if (!m || !*m) break;
    if ((*m)->payload) files.on_message(*(*m)->payload);
  }
}

Task<void> accept_pump(std::shared_ptr<transport::Connection> c, session::FileService files) {
  transport::StreamAcceptor acceptor(*c);
  for (;;) {
    auto s = co_await acceptor.accept_stream();
    // An error here is skipped and the loop goes on accepting; only an empty result ends it.
    // Streams of another kind than File are dropped.
    if (!s) continue;
    if (!*s) break;
    if ((*s)->kind == transport::UniStream::Kind::File) files.receive(std::move((*s)->stream));
  }
}

// Blocks the caller until the task is done on `io`, and rethrows its exception. It must not be
// called from the thread that runs `io`, which would then wait for itself. The optional lets T do
// without a default constructor, which co_spawn needs of a result type.
template <class T>
T run(asio::io_context& io, Task<T> task) {
  auto wrapped = [](Task<T> t) -> Task<std::optional<T>> { co_return co_await std::move(t); };
  return std::move(*asio::co_spawn(io, wrapped(std::move(task)), asio::use_future).get());
}

// ------------------------------------------------------------------------------------------------
// The TCP baseline: the same bytes read from disk, sent over one loopback TCP connection and
// written to files, with a small header per file (name and size) like the file streams.

void write_all(int fd, const char* p, std::size_t n) {
  // write() may take only part of the data, so the rest is offered again.
  while (n > 0) {
    const ssize_t w = ::write(fd, p, n);
    if (w <= 0) die("write failed");
    p += w;
    n -= static_cast<std::size_t>(w);
  }
}

// False means the stream ended or failed before n bytes had come, even if some had.
bool read_all(int fd, char* p, std::size_t n) {
  while (n > 0) {
    const ssize_t r = ::read(fd, p, n);
    if (r <= 0) return false;
    p += r;
    n -= static_cast<std::size_t>(r);
  }
  return true;
}

// Returns the seconds from before the connection is made until the receiver has finished with the
// last file. `dest` must hold none of the names written here.
double tcp_copy(const std::vector<fs::path>& files, const fs::path& dest) {
  fs::create_directories(dest);
  int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) die("bind");
  // The bind used port 0, so the kernel chose one; getsockname puts it into addr, which connect()
  // uses below. Listening before the thread starts lets the connect succeed even ahead of
  // accept().
  socklen_t len = sizeof addr;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
  ::listen(listener, 1);

  const auto start = Clock::now();
  std::thread receiver([&] {
    int c = ::accept(listener, nullptr, nullptr);
    std::vector<char> buf(256 * 1024);
    for (;;) {
      // Header: name length (4 bytes), name, file size (8 bytes), in the machine's own byte order
      // as both ends are this process. File "12" has a header of 4 + 2 + 8 = 14 bytes.
      std::uint32_t name_len = 0;
      std::uint64_t size = 0;
      // The normal way out: the sender has shut its side down after the last file.
      if (!read_all(c, reinterpret_cast<char*>(&name_len), 4)) break;
      std::string name(name_len, '\0');
      read_all(c, name.data(), name_len);
      read_all(c, reinterpret_cast<char*>(&size), 8);
      // O_EXCL makes an existing name an error, so nothing is overwritten unnoticed.
      int out = ::open((dest / name).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
      if (out < 0) die("tcp receiver open");
      while (size > 0) {
        // Never asks for more than is left of this file, or it would swallow the next header. A
        // file of 300,000 bytes is read as 262,144 and then 37,856.
        const std::size_t n = std::min<std::uint64_t>(size, buf.size());
        if (!read_all(c, buf.data(), n)) die("tcp short read");
        write_all(out, buf.data(), n);
        size -= n;
      }
      ::fsync(out);
      ::close(out);
    }
    ::close(c);
  });
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  if (::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) die("connect");
  std::vector<char> buf(256 * 1024);
  std::size_t index = 0;
  for (const auto& f : files) {
    int in = ::open(f.c_str(), O_RDONLY | O_CLOEXEC);
    // Sent ahead of the contents, and the receiver finds the next header by it, so the file must
    // not change size meanwhile.
    const std::uint64_t size = fs::file_size(f);
    // Files are named by position, "0", "1" and so on, so equal names from different folders can't
    // collide.
    const std::string name = std::to_string(index++);
    const std::uint32_t name_len = static_cast<std::uint32_t>(name.size());
    write_all(s, reinterpret_cast<const char*>(&name_len), 4);
    write_all(s, name.data(), name.size());
    write_all(s, reinterpret_cast<const char*>(&size), 8);
    for (;;) {
      const ssize_t r = ::read(in, buf.data(), buf.size());
      if (r <= 0) break;
      write_all(s, buf.data(), static_cast<std::size_t>(r));
    }
    ::close(in);
  }
  ::shutdown(s, SHUT_WR);
  // Returns only because of the shutdown above: without it the receiver would wait for another
  // header for ever. Taking the time after the join includes the receiver's writes and fsync
  // calls.
  receiver.join();
  const double t = seconds_since(start);
  ::close(s);
  ::close(listener);
  return t;
}

// The directory must exist already. The block goes out whole as often as it fits, then once more
// in part: 2.5 MiB is written as 1, 1 and 0.5 MiB.
void make_file(const fs::path& p, std::uint64_t size, std::mt19937_64& gen) {
  std::vector<std::uint64_t> block(1 << 17);  // 1 MiB of random words, repeated
  for (auto& w : block) w = gen();
  int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  std::uint64_t left = size;
  while (left > 0) {
    const std::size_t n = std::min<std::uint64_t>(left, block.size() * 8);
    write_all(fd, reinterpret_cast<const char*>(block.data()), n);
    left -= n;
  }
  ::close(fd);
}

}  // namespace

int main(int argc, char** argv) {
  const std::uint64_t big_mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1024;
  const std::size_t small_count = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 10000;
  const std::size_t small_size = argc > 3 ? std::strtoull(argv[3], nullptr, 10) : 4096;
  const std::uint64_t big_size = big_mib << 20;

  // mkdtemp replaces the X's in place, so it needs a writable string, and `root` is taken from it
  // afterwards.
  std::string pattern = (fs::temp_directory_path() / "tervalon-bench-XXXXXX").string();
  if (!::mkdtemp(pattern.data())) die("mkdtemp");
  const fs::path root = pattern;
  // Declared ahead of the services and endpoints, hence destroyed after them, when they no longer
  // use the directory. The error_code overload keeps a failed removal from throwing in a
  // destructor.
  struct Cleanup {
    fs::path p;
    ~Cleanup() {
      std::error_code ec;
      fs::remove_all(p, ec);
    }
  } cleanup{root};

  // A fixed seed gives the same file contents on every run.
  std::mt19937_64 gen(42);
  const fs::path big = root / "src" / "big.bin";
  const fs::path folder = root / "src" / "small";
  // Also creates "src", which make_file needs for the big file.
  fs::create_directories(folder);
  make_file(big, big_size, gen);
  std::vector<fs::path> small_files;
  {
    std::string data(small_size, 'x');
    for (auto& c : data) c = static_cast<char>(gen());
    for (std::size_t i = 0; i < small_count; ++i) {
      small_files.push_back(folder / ("f" + std::to_string(i)));
      std::ofstream(small_files.back(), std::ios::binary) << data;
    }
  }
  ::sync();

  // Each side has its own io context and blocking pool, as two computers would: sharing one
  // context's threads between the sender and the receiver measured the two competing for them.
  asio::io_context ctrl_io, host_io;
  // Without the guards run() would return at once, as neither context has work when its thread
  // starts.
  auto ctrl_work = asio::make_work_guard(ctrl_io);
  auto host_work = asio::make_work_guard(host_io);
  std::vector<std::thread> threads;
  threads.emplace_back([&] { ctrl_io.run(); });
  threads.emplace_back([&] { host_io.run(); });
  asio::thread_pool ctrl_blocking(2), host_blocking(2);
  const tervalon::Runtime ctrl_rt{ctrl_io.get_executor(), &ctrl_blocking};
  const tervalon::Runtime host_rt{host_io.get_executor(), &host_blocking};

  // Port 0 lets the system choose a free one; the dialling side gets it from local_endpoint().
  const auto bind = [&](asio::io_context& io) {
    asio::ip::udp::socket s(io, asio::ip::udp::v4());
    s.bind(asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    return s;
  };
  auto tcfg = std::make_shared<transport::TransportConfig>(*transport::transport_config());
  auto host_ep = transport::Endpoint::create(bind(host_io), transport::peer_server_config(tcfg).value(),
                                             transport::peer_client_config(tcfg).value())
                     .value();
  auto ctrl_ep = transport::Endpoint::create(bind(ctrl_io), nullptr,
                                             transport::peer_client_config(tcfg).value())
                     .value();
  // Accepting has to be under way before run() blocks main on the dialling, since the handshake
  // needs an answer from the host.
  auto accepted = asio::co_spawn(host_io, host_ep.accept(), asio::use_future);
  auto dialled =
      run(ctrl_io, ctrl_ep.connect(host_ep.local_endpoint(), std::string(transport::kPeerServerName)));
  auto host_conn = accepted.get();
  if (!dialled || !host_conn) die("QUIC connection failed");

  Counter received;
  Side ctrl, host;
  ctrl.connection = std::move(*dialled);
  host.connection = std::move(*host_conn);
  auto ctrl_control = run(ctrl_io, transport::open_control(*ctrl.connection)).value();
  // A QUIC stream becomes known to the peer only when something arrives on it, so this message
  // goes out before main blocks in accept_control().
  run(ctrl_io, ctrl_control.sender.send_payload(protocol::Notice{"hello", false})).value();
  auto host_control = run(host_io, transport::accept_control(*host.connection)).value();
  std::vector<std::future<void>> pumps;
  const auto wire = [&](Side& side, asio::io_context& io, const tervalon::Runtime& rt,
                        transport::ControlStream control, const fs::path& dl,
                        session::TransferCallback cb) {
    // The queue comes first because the service takes it, and the service comes before the pumps
    // because two of them get clones of it.
    side.queue = session::PayloadQueue::create(io.get_executor());
    side.files.emplace(side.connection, side.queue, std::move(cb), dl, rt);
    auto s = std::make_shared<transport::MsgSender>(std::move(control.sender));
    auto r = std::make_shared<transport::MsgReceiver>(std::move(control.receiver));
    pumps.push_back(asio::co_spawn(asio::make_strand(io), out_pump(side.queue, s), asio::use_future));
    pumps.push_back(asio::co_spawn(asio::make_strand(io), in_pump(r, side.files->clone()), asio::use_future));
    pumps.push_back(asio::co_spawn(asio::make_strand(io), accept_pump(side.connection, side.files->clone()),
                                   asio::use_future));
  };
  // The controller's own events are dropped; a transfer counts as done when the host says so.
  wire(ctrl, ctrl_io, ctrl_rt, std::move(ctrl_control), root / "ctrl-dl", [](session::TransferEvent) {});
  wire(host, host_io, host_rt, std::move(host_control), root / "quic-dl",
       [&](session::TransferEvent e) { received.on(e); });

  // One big file.
  auto start = Clock::now();
  if (!ctrl.files->send_paths({big})) die("send_paths");
  received.wait_for(1);
  const double quic_big = seconds_since(start);
  fs::remove_all(root / "quic-dl");
  const double tcp_big = tcp_copy({big}, root / "tcp-dl");
  // The second tcp_copy writes a file "0" again, which O_EXCL would refuse if this one were still
  // there.
  fs::remove_all(root / "tcp-dl");

  // Many small files.
  received.reset();
  start = Clock::now();
  auto sent = ctrl.files->send_paths({folder});
  // One entry per file is expected, so a folder read only in part stops the bench here rather than
  // leaving wait_for() short.
  if (!sent || sent->size() != small_count) die("send_paths of the folder");
  received.wait_for(small_count);
  const double quic_small = seconds_since(start);
  const double tcp_small = tcp_copy(small_files, root / "tcp-dl");

  // The argument is in MiB but the rate in units of 10^6 bytes: 1024 MiB are about 1073.7 MB.
  const double mb = static_cast<double>(big_size) / 1e6;
  std::printf("big file (%llu MiB):\n", static_cast<unsigned long long>(big_mib));
  std::printf("  QUIC file service  %8.1f MB/s  (%.2f s)\n", mb / quic_big, quic_big);
  std::printf("  plain TCP copy     %8.1f MB/s  (%.2f s)\n", mb / tcp_big, tcp_big);
  // Time of TCP over time of QUIC, which equals the ratio of their speeds: 2 s against 4 s prints
  // 0.50, and above 1 QUIC is the faster.
  std::printf("  ratio QUIC/TCP     %8.2f\n", tcp_big / quic_big);
  std::printf("folder of %zu files of %zu bytes:\n", small_count, small_size);
  std::printf("  QUIC file service  %8.0f files/s  (%.2f s)\n", small_count / quic_small, quic_small);
  std::printf("  plain TCP copy     %8.0f files/s  (%.2f s)\n", small_count / tcp_small, tcp_small);
  std::printf("  ratio QUIC/TCP     %8.2f\n", tcp_small / quic_small);

  // Services first, then the queues, which lets out_pump() end, then the connection, which ends
  // the pumps that read from it. The io threads are still running, as the pumps need them to
  // finish.
  ctrl.files->shutdown();
  host.files->shutdown();
  ctrl.queue->close();
  host.queue->close();
  ctrl.connection->close(0, "bye");
  // The wait is bounded, so a pump that doesn't end delays the exit by 5 s at most.
  for (auto& p : pumps) p.wait_for(5s);
  // Dropped while both contexts still run, so work that their destruction posts can still be
  // carried out.
  ctrl.files.reset();
  host.files.reset();
  ctrl.connection.reset();
  host.connection.reset();
  ctrl_work.reset();
  host_work.reset();
  // Makes run() return even if handlers are left; the joins below would otherwise wait for them.
  ctrl_io.stop();
  host_io.stop();
  for (auto& t : threads) t.join();
  ctrl_blocking.join();
  host_blocking.join();
  return 0;
}
