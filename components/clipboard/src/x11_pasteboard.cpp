/*
 * Reads and writes the X11 clipboard over two server connections. X11Pasteboard asks for clipboard
 * data on the caller's thread through one, while Owner serves the other on a thread of its own, so
 * this program can even read back what it offers itself. Writes are queued to that thread as
 * commands and waited for, which leaves the offer and the running transfers to that thread alone.
 * A read first looks up which targets are offered, then converts one of them, in INCR chunks if
 * the owner wants it so, and keeps the result until XFixes reports a new owner.
 */
#include "tervalon/x11/xlib.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "tervalon/base/log.h"
#include "tervalon/base/thread.h"
#include "tervalon/clipboard/image.h"
#include "tervalon/clipboard/x11_pasteboard.h"
#include "tervalon/x11/connection.h"

namespace tervalon::clipboard {
namespace {

using tervalon::x11::Connection;
using Bytes = std::vector<std::uint8_t>;
using Clock = std::chrono::steady_clock;

// An owner that does not answer within this time is taken to have nothing.
constexpr auto kAnswerLimit = std::chrono::seconds(2);
// The most we take in one transfer: a little above the largest image we decode.
constexpr std::size_t kMaxTransfer = MAX_DECODED_BYTES + (1u << 20);
// INCR chunks we send, and how long a stalled INCR transfer is kept.
constexpr std::size_t kMaxChunk = 256 * 1024;
constexpr auto kTransferIdle = std::chrono::seconds(10);

// Each connection builds its own set. `property` is where owners put their answers on our reading
// window; `stamp` is touched on the owner window just to obtain a server time.
struct Atoms {
  Atom clipboard, targets, timestamp, incr, utf8, text_plain_utf8, string, png, tiff, uri_list,
      gnome_files, property, stamp;
  explicit Atoms(const Connection& c)
      : clipboard(c.atom("CLIPBOARD")),
        targets(c.atom("TARGETS")),
        timestamp(c.atom("TIMESTAMP")),
        incr(c.atom("INCR")),
        utf8(c.atom("UTF8_STRING")),
        text_plain_utf8(c.atom("text/plain;charset=utf-8")),
        string(XA_STRING),
        png(c.atom("image/png")),
        tiff(c.atom("image/tiff")),
        uri_list(c.atom("text/uri-list")),
        gnome_files(c.atom("x-special/gnome-copied-files")),
        property(c.atom("TERVALON_SELECTION")),
        stamp(c.atom("TERVALON_TIMESTAMP")) {}
};

std::string latin1_to_utf8(const Bytes& in) {
  std::string out;
  for (std::uint8_t c : in) {
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else {
      // A character from 0x80 up becomes two bytes: 0xE9 gives 0xC3 0xA9.
      out += static_cast<char>(0xc0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3f));
    }
  }
  return out;
}

// The text as Latin-1, when every character has a Latin-1 form.
std::optional<Bytes> utf8_to_latin1(const std::string& s) {
  Bytes out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      out.push_back(c);
    } else if ((c == 0xc2 || c == 0xc3) && i + 1 < s.size()) {
      // The lead byte carries the top two bits: 0xC3 0xA9 gives 0xC0 | 0x29 = 0xE9. Any other lead
      // byte means a character above 0xFF, such as the euro sign, and ends the attempt.
      out.push_back(static_cast<std::uint8_t>(((c & 3) << 6) | (s[++i] & 0x3f)));
    } else {
      return std::nullopt;
    }
  }
  return out;
}

// An invisible window that serves as an address for selections and properties. The event mask is
// essential: both server_time() and the INCR loop in convert() wait for PropertyNotify on it.
Window make_window(Connection& c) {
  XSetWindowAttributes a{};
  a.event_mask = PropertyChangeMask;
  return XCreateWindow(c.get(), c.root(), -10, -10, 1, 1, 0, 0, InputOnly, CopyFromParent,
                       CWEventMask, &a);
}

// One whole property; format-32 items are longs in Xlib's hands.
struct Property {
  Atom type = None;
  int format = 0;
  Bytes bytes;                    // format 8 (and 16) data
  std::vector<unsigned long> items;  // format 32 data
};

// Reads the property piece by piece and deletes it only when asked to and once all of it is in.
// For an INCR transfer that deletion is the signal for the owner to send more, so `remove` is part
// of the protocol and not just tidying up.
std::optional<Property> get_property(Connection& c, Window w, Atom prop, bool remove) {
  Property p;
  long offset = 0;
  for (;;) {
    Atom type = None;
    int format = 0;
    unsigned long n = 0, after = 0;
    unsigned char* data = nullptr;
    // Offset and length count 4-byte units whatever the format, so one call fetches at most 4 MiB.
    if (XGetWindowProperty(c.get(), w, prop, offset, 1 << 20, False, AnyPropertyType, &type,
                           &format, &n, &after, &data) != Success) {
      return std::nullopt;
    }
    p.type = type;
    p.format = format;
    if (data) {
      if (format == 32) {
        // Xlib hands format-32 items over as C longs, eight bytes each on 64-bit Linux, so they
        // can't be read as 32-bit integers.
        auto* l = reinterpret_cast<unsigned long*>(data);
        p.items.insert(p.items.end(), l, l + n);
        offset += static_cast<long>(n);
      } else {
        std::size_t bytes = n * static_cast<std::size_t>(format / 8);
        p.bytes.insert(p.bytes.end(), data, data + bytes);
        // Back to 4-byte units: a full piece of 4194304 bytes moves the offset by 1048576.
        offset += static_cast<long>(bytes / 4);
      }
      XFree(data);
    }
    if (p.bytes.size() > kMaxTransfer) return std::nullopt;
    if (after == 0 || !data) break;
  }
  if (remove) XDeleteProperty(c.get(), w, prop);
  XFlush(c.get());
  return p;
}

// Waits for an event that `match` accepts, handing every other event to `other`.
bool wait_event(Connection& c, Clock::time_point deadline, const std::function<bool(XEvent&)>& match,
                const std::function<void(XEvent&)>& other) {
  Display* d = c.get();
  for (;;) {
    // Xlib's own queue has to be emptied before poll(): events already read from the socket would
    // not wake it.
    while (XPending(d) > 0) {
      XEvent e;
      XNextEvent(d, &e);
      if (match(e)) return true;
      other(e);
    }
    if (c.lost()) return false;
    // The deadline is a fixed point in time, so a stream of unrelated events can't prolong the
    // wait.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    pollfd p{ConnectionNumber(d), POLLIN, 0};
    // The result doesn't matter: after a timeout or a signal the loop looks at the queue, the
    // connection and the clock again.
    poll(&p, 1, static_cast<int>(left.count()));
  }
}

// ---- the owner side: a thread that serves other programs while we hold the clipboard ----

class Owner {
 public:
  using Offer = std::map<Atom, std::shared_ptr<const Bytes>>;

  static Result<std::unique_ptr<Owner>> start(const std::string& display) {
    auto c = Connection::open(display);
    if (!c) return fail(c.error());
    auto owner = std::unique_ptr<Owner>(new Owner(std::move(*c)));
    if (pipe2(owner->wake_, O_CLOEXEC | O_NONBLOCK) != 0) return fail("cannot create a pipe");
    // The thread uses a raw pointer, which stays valid because the destructor joins before the
    // members go away.
    owner->thread_ = std::thread([o = owner.get()] { o->run(); });
    return owner;
  }

  // Also runs when start() fails at the pipe. Then both descriptors are still -1 and no thread
  // exists, so the write in poke() fails without effect and the join and the closes are skipped.
  ~Owner() {
    stop_ = true;
    poke();
    if (thread_.joinable()) thread_.join();
    for (int fd : wake_) {
      if (fd >= 0) ::close(fd);
    }
  }

  // Takes the clipboard with this offer; returns once we own it (or could not).
  Status set(Offer offer) {
    // Shared with the queued command, so that a command which runs after the wait below has timed
    // out still has a promise to fulfil.
    auto done = std::make_shared<std::promise<Status>>();
    auto result = done->get_future();
    {
      std::lock_guard lock(mutex_);
      commands_.push_back([this, offer = std::move(offer), done]() mutable {
        done->set_value(take(std::move(offer)));
      });
    }
    poke();
    // Twice the answer limit, as take() may itself spend one limit waiting for the server's time.
    if (result.wait_for(kAnswerLimit * 2) != std::future_status::ready) {
      return fail("the clipboard could not be taken: no answer from the X server");
    }
    return result.get();
  }

 private:
  // An INCR transfer under way. It holds its own reference to the bytes, so it can finish after
  // the offer has been replaced or cleared.
  struct Transfer {
    Window requestor;
    Atom property;
    Atom type;
    std::shared_ptr<const Bytes> data;
    std::size_t offset = 0;
    Clock::time_point active;
  };

  explicit Owner(Connection c) : c_(std::move(c)), atoms_(c_), window_(make_window(c_)) {
    // One property write must fit in one request (in 4-byte units, less the request's header).
    long units = XExtendedMaxRequestSize(c_.get());
    // Zero means the server lacks the big-requests extension; the ordinary limit applies then.
    if (units == 0) units = XMaxRequestSize(c_.get());
    // With 65535 units this is 262140 - 64 = 262076 bytes, just under kMaxChunk.
    chunk_ = std::min<std::size_t>(kMaxChunk, static_cast<std::size_t>(units) * 4 - 64);
    c_.sync_errors();
  }

  // Wakes the poll() in run(). The pipe doesn't block, and a write that fails because it is full
  // does no harm: the bytes already in it wake the thread.
  void poke() {
    char b = 1;
    (void)!::write(wake_[1], &b, 1);
  }

  void run() {
    thread::set_name("tervalon-clip-x11");
    Display* d = c_.get();
    while (!stop_) {
      pollfd p[2] = {{ConnectionNumber(d), POLLIN, 0}, {wake_[0], POLLIN, 0}};
      // poll() sees only the socket, so it is skipped while Xlib has events queued. The 500 ms
      // limit lets idle transfers expire without any event.
      if (XPending(d) == 0) poll(p, 2, 500);
      char buf[64];
      // The pipe is drained before the commands are taken. The other way round, the wake-up byte
      // of a command queued in between would be lost and the command would wait for the next
      // round.
      while (::read(wake_[0], buf, sizeof buf) > 0) {
      }
      std::deque<std::function<void()>> work;
      {
        std::lock_guard lock(mutex_);
        // Swapped out so that the commands run without the lock; take() can wait for seconds, and
        // set() needs the mutex to queue.
        work.swap(commands_);
      }
      for (auto& w : work) w();
      while (!c_.lost() && XPending(d) > 0) {
        XEvent e;
        XNextEvent(d, &e);
        handle(e);
      }
      std::erase_if(transfers_, [&](const Transfer& t) {
        return Clock::now() - t.active > kTransferIdle;
      });
      if (c_.lost()) {
        // Nothing to serve any more; answer commands until we are dropped.
        offer_.clear();
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
    }
  }

  // A server timestamp for the ownership claim (ICCCM asks for a real one, not CurrentTime).
  std::optional<Time> server_time() {
    // Appending nothing leaves the property as it is but still makes the server send a
    // PropertyNotify, which carries its current time.
    XChangeProperty(c_.get(), window_, atoms_.stamp, XA_INTEGER, 8, PropModeAppend, nullptr, 0);
    XFlush(c_.get());
    std::optional<Time> t;
    wait_event(
        c_, Clock::now() + kAnswerLimit,
        [&](XEvent& e) {
          if (e.type == PropertyNotify && e.xproperty.window == window_ &&
              e.xproperty.atom == atoms_.stamp) {
            t = e.xproperty.time;
            return true;
          }
          return false;
        },
        [&](XEvent& e) { handle(e); });
    return t;
  }

  Status take(Offer offer) {
    if (c_.lost()) return fail("the X server connection was lost");
    auto t = server_time();
    if (!t) return fail("the clipboard could not be taken: no answer from the X server");
    // The offer and its time are in place before the claim, since the first request may follow at
    // once.
    offer_ = std::move(offer);
    owned_since_ = *t;
    XSetSelectionOwner(c_.get(), atoms_.clipboard, window_, *t);
    c_.sync_errors();
    // The claim has no reply of its own, and the server ignores one that is older than the last
    // change of owner. Asking who owns the selection is how the outcome is learned.
    if (XGetSelectionOwner(c_.get(), atoms_.clipboard) != window_) {
      offer_.clear();
      return fail("the clipboard could not be taken");
    }
    return {};
  }

  void handle(XEvent& e) {
    switch (e.type) {
      case SelectionRequest:
        answer(e.xselectionrequest);
        break;
      case SelectionClear:
        // Another program has taken the clipboard. Running transfers go on, as they hold their own
        // data.
        if (e.xselectionclear.selection == atoms_.clipboard) offer_.clear();
        break;
      case PropertyNotify:
        // A requestor deletes the property when it has taken a chunk, and that asks for the next
        // one.
        if (e.xproperty.state == PropertyDelete) continue_transfer(e.xproperty);
        break;
      default:
        break;
    }
  }

  // Answers one request. The data goes into the requestor's property first and the SelectionNotify
  // follows, so the property is filled when the requestor looks. A reply whose property is still
  // None is a refusal.
  void answer(const XSelectionRequestEvent& r) {
    XSelectionEvent reply{};
    reply.type = SelectionNotify;
    reply.display = r.display;
    reply.requestor = r.requestor;
    reply.selection = r.selection;
    reply.target = r.target;
    reply.time = r.time;
    reply.property = None;
    // Old clients name no property: the target doubles as one.
    Atom prop = r.property == None ? r.target : r.property;
    // An empty offer means we no longer own the clipboard. A request stamped before our claim was
    // meant for the previous owner and is refused.
    const bool ours = r.selection == atoms_.clipboard && r.owner == window_ && !offer_.empty() &&
                      (r.time == CurrentTime || r.time >= owned_since_);
    Display* d = c_.get();
    if (ours && r.target == atoms_.targets) {
      // Longs, because Xlib expects them for format 32. TARGETS and TIMESTAMP are answered here
      // without being part of the offer.
      std::vector<unsigned long> list = {atoms_.targets, atoms_.timestamp};
      for (const auto& [target, data] : offer_) list.push_back(target);
      XChangeProperty(d, r.requestor, prop, XA_ATOM, 32, PropModeReplace,
                      reinterpret_cast<unsigned char*>(list.data()), static_cast<int>(list.size()));
      reply.property = prop;
    } else if (ours && r.target == atoms_.timestamp) {
      unsigned long t = owned_since_;
      XChangeProperty(d, r.requestor, prop, XA_INTEGER, 32, PropModeReplace,
                      reinterpret_cast<unsigned char*>(&t), 1);
      reply.property = prop;
    } else if (auto it = ours ? offer_.find(r.target) : offer_.end(); it != offer_.end()) {
      const auto& data = it->second;
      if (data->size() > chunk_) {
        // Too big for one request: INCR, one chunk each time the requestor deletes the property.
        XSelectInput(d, r.requestor, PropertyChangeMask);
        // For INCR the property holds only the size; the bytes come later, from
        // continue_transfer().
        unsigned long size = data->size();
        XChangeProperty(d, r.requestor, prop, atoms_.incr, 32, PropModeReplace,
                        reinterpret_cast<unsigned char*>(&size), 1);
        transfers_.push_back({r.requestor, prop, r.target, data, 0, Clock::now()});
      } else {
        XChangeProperty(d, r.requestor, prop, r.target, 8, PropModeReplace, data->data(),
                        static_cast<int>(data->size()));
      }
      reply.property = prop;
    }
    XSendEvent(d, r.requestor, False, NoEventMask, reinterpret_cast<XEvent*>(&reply));
    // A requestor that vanished meanwhile is no error of ours.
    c_.sync_errors();
  }

  void continue_transfer(const XPropertyEvent& e) {
    auto it = std::ranges::find_if(transfers_, [&](const Transfer& t) {
      return t.requestor == e.window && t.property == e.atom;
    });
    if (it == transfers_.end()) return;
    Display* d = c_.get();
    // With chunks of 262144, an item of 600000 bytes goes out as 262144, 262144, 75712 and then 0.
    // The last data chunk is therefore not the end: one more deletion has to come before the empty
    // one is sent.
    std::size_t n = std::min(chunk_, it->data->size() - it->offset);
    XChangeProperty(d, it->requestor, it->property, it->type, 8, PropModeReplace,
                    it->data->data() + it->offset, static_cast<int>(n));
    it->offset += n;
    // Restarts the idle time, so a slow transfer lives as long as the requestor keeps taking
    // chunks.
    it->active = Clock::now();
    if (n == 0) {
      // The empty chunk ends the transfer.
      XSelectInput(d, it->requestor, NoEventMask);
      transfers_.erase(it);
    }
    c_.sync_errors();
  }

  // The order of these three matters: the atoms and the window are made from the connection, and
  // members are initialised as declared.
  Connection c_;
  Atoms atoms_;
  Window window_;
  int wake_[2] = {-1, -1};
  std::thread thread_;
  std::atomic<bool> stop_{false};
  // Guards commands_ only. The offer and the transfers belong to the thread and need no lock.
  std::mutex mutex_;
  std::deque<std::function<void()>> commands_;
  Offer offer_;
  // The server time of the current claim, compared with incoming requests and given out for
  // TIMESTAMP.
  Time owned_since_ = CurrentTime;
  std::vector<Transfer> transfers_;
  std::size_t chunk_ = kMaxChunk;
};

// ---- the pasteboard: reads on the caller's thread, writes through the owner ----

class X11Pasteboard final : public Pasteboard {
 public:
  static Result<std::unique_ptr<X11Pasteboard>> open(const std::string& display) {
    auto c = Connection::open(display);
    if (!c) return fail(c.error());
    auto owner = Owner::start(display);
    if (!owner) return fail(owner.error());
    return std::unique_ptr<X11Pasteboard>(new X11Pasteboard(std::move(*c), std::move(*owner)));
  }

  Result<std::vector<std::filesystem::path>> read_files() override {
    refresh();
    // The first target that is there decides, even if no local path comes out of it; the second is
    // asked only when the first is absent or refused.
    for (Atom t : {atoms_.uri_list, atoms_.gnome_files}) {
      auto data = fetch(t);
      if (!data) return fail(data.error());
      if (!*data) continue;
      // Three layers come off here: the Result, the optional that says whether the target was
      // there, and the shared pointer.
      const Bytes& b = ***data;
      std::string_view text(reinterpret_cast<const char*>(b.data()), b.size());
      if (t == atoms_.gnome_files) return x11::parse_gnome_copied_files(text);
      return x11::parse_uri_list(text);
    }
    return std::vector<std::filesystem::path>{};
  }

  Result<RgbaImage> read_image() override {
    refresh();
    // The decoded image is kept too, so repeated reads of an unchanged clipboard don't decode
    // again.
    if (image_) return *image_;
    for (Atom t : {atoms_.png, atoms_.tiff}) {
      auto data = fetch(t);
      if (!data) return fail(data.error());
      if (!*data) continue;
      const Bytes& b = ***data;
      auto image = t == atoms_.png ? decode_png(b) : decode_tiff(b);
      // An offered PNG that can't be decoded is an error; the TIFF is asked for only when there is
      // no PNG.
      if (!image) return fail(image.error());
      image_ = std::move(*image);
      return *image_;
    }
    return RgbaImage{};
  }

  Result<std::string> read_text() override {
    refresh();
    for (Atom t : {atoms_.utf8, atoms_.text_plain_utf8, atoms_.string}) {
      auto data = fetch(t);
      if (!data) return fail(data.error());
      if (!*data) continue;
      const Bytes& b = ***data;
      // STRING is Latin-1 by convention, whereas the other two targets are already UTF-8.
      if (t == atoms_.string) return latin1_to_utf8(b);
      return std::string(b.begin(), b.end());
    }
    return std::string{};
  }

  Status write_text(const std::string& text) override {
    // One buffer serves both UTF-8 targets.
    auto utf8 = std::make_shared<const Bytes>(text.begin(), text.end());
    Owner::Offer offer = {{atoms_.utf8, utf8}, {atoms_.text_plain_utf8, utf8}};
    // STRING is offered only if nothing would be lost: "é" has a Latin-1 form, "€" has none.
    if (auto latin1 = utf8_to_latin1(text)) {
      offer[atoms_.string] = std::make_shared<const Bytes>(std::move(*latin1));
    }
    return owner_->set(std::move(offer));
  }

  Status write_image(const RgbaImage& image) override {
    auto png = encode_png(image);
    if (!png) return fail(png.error());
    return owner_->set({{atoms_.png, std::make_shared<const Bytes>(std::move(*png))}});
  }

  Status write_files(const std::vector<std::filesystem::path>& paths) override {
    // The same files in three forms: two that file managers understand, and plain paths for
    // programs that paste text.
    std::string uris = x11::to_uri_list(paths);
    std::string gnome = x11::to_gnome_copied_files(paths);
    std::string plain = x11::to_path_lines(paths);
    return owner_->set({
        {atoms_.uri_list, std::make_shared<const Bytes>(uris.begin(), uris.end())},
        {atoms_.gnome_files, std::make_shared<const Bytes>(gnome.begin(), gnome.end())},
        {atoms_.utf8, std::make_shared<const Bytes>(plain.begin(), plain.end())},
    });
  }

 private:
  X11Pasteboard(Connection c, std::unique_ptr<Owner> owner)
      : c_(std::move(c)), atoms_(c_), window_(make_window(c_)), owner_(std::move(owner)) {
    int error_base = 0;
    // Extension events are numbered from a base that the server assigns, so on_other_event() adds
    // this base to the event's own number.
    fixes_ = XFixesQueryExtension(c_.get(), &fixes_event_, &error_base);
    if (fixes_) {
      XFixesSelectSelectionInput(c_.get(), window_, atoms_.clipboard,
                                 XFixesSetSelectionOwnerNotifyMask |
                                     XFixesSelectionWindowDestroyNotifyMask |
                                     XFixesSelectionClientCloseNotifyMask);
    }
    c_.sync_errors();
  }

  // Called for events that arrive during a wait as well. A change in the middle of a read is
  // therefore remembered, and the next refresh() acts on it.
  void on_other_event(XEvent& e) {
    if (fixes_ && e.type == fixes_event_ + XFixesSelectionNotify) changed_ = true;
  }

  // Forgets what was read when the clipboard changed hands. Without XFixes every read asks.
  void refresh() {
    Display* d = c_.get();
    while (!c_.lost() && XPending(d) > 0) {
      XEvent e;
      XNextEvent(d, &e);
      on_other_event(e);
    }
    if (changed_ || !fixes_) {
      changed_ = false;
      cache_.clear();
      targets_.reset();
      image_.reset();
    }
  }

  // The list of targets the owner offers, asked for once per owner. No owner, a refusal or an
  // answer in another format all give an empty list, which is remembered as well.
  Result<std::vector<Atom>> targets() {
    if (targets_) return *targets_;
    std::vector<Atom> list;
    if (XGetSelectionOwner(c_.get(), atoms_.clipboard) != None) {
      auto p = convert(atoms_.targets);
      if (!p) return fail(p.error());
      if (*p && (*p)->format == 32) list.assign((*p)->items.begin(), (*p)->items.end());
    }
    targets_ = list;
    return list;
  }

  // The owner's data for a target it offers; none when it offers it not or refuses.
  Result<std::optional<std::shared_ptr<const Bytes>>> fetch(Atom target) {
    // A remembered "none" counts as an answer too. Errors are not stored, so the next read tries
    // again.
    if (auto it = cache_.find(target); it != cache_.end()) return it->second;
    auto list = targets();
    if (!list) return fail(list.error());
    std::optional<std::shared_ptr<const Bytes>> out;
    if (std::ranges::find(*list, target) != list->end()) {
      auto p = convert(target);
      if (!p) return fail(p.error());
      // Only byte data is accepted; an answer in any other format is treated as if the target were
      // absent.
      if (*p && (*p)->format == 8) out = std::make_shared<const Bytes>(std::move((*p)->bytes));
    }
    cache_[target] = out;
    return out;
  }

  // Asks the owner to convert the clipboard to `target`; none when refused.
  Result<std::optional<Property>> convert(Atom target) {
    if (c_.lost()) return fail("the X server connection was lost");
    Display* d = c_.get();
    // Removes what an earlier, abandoned answer may have left, so that it can't be taken for this
    // one.
    XDeleteProperty(d, window_, atoms_.property);
    XConvertSelection(d, atoms_.clipboard, target, atoms_.property, window_, CurrentTime);
    XFlush(d);
    std::optional<XSelectionEvent> reply;
    auto other = [&](XEvent& e) { on_other_event(e); };
    bool answered = wait_event(
        c_, Clock::now() + kAnswerLimit,
        [&](XEvent& e) {
          // The target must match too: a late answer to an earlier request is not this one's.
          if (e.type == SelectionNotify && e.xselection.requestor == window_ &&
              e.xselection.selection == atoms_.clipboard && e.xselection.target == target) {
            reply = e.xselection;
            return true;
          }
          return false;
        },
        other);
    if (c_.lost()) return fail("the X server connection was lost");
    if (!answered) return fail("the clipboard owner did not answer");
    if (reply->property == None) return std::optional<Property>{};
    // If this is an INCR announcement, deleting it tells the owner to send the first chunk.
    auto p = get_property(c_, window_, reply->property, true);
    if (!p) return fail("clipboard content too large or unreadable");
    if (p->type != atoms_.incr) return std::optional<Property>(std::move(*p));

    // INCR: the owner sends chunks, each after we delete the previous one; empty ends it.
    Property whole;
    // Every chunk gets a fresh time limit, so a large transfer may take longer than kAnswerLimit
    // in total.
    for (;;) {
      std::optional<Property> chunk;
      bool got = wait_event(
          c_, Clock::now() + kAnswerLimit,
          [&](XEvent& e) {
            // Our own deletions raise PropertyNotify too; only a new value means that a chunk has
            // arrived. The event of the announcement itself came before the SelectionNotify and
            // went to `other`.
            return e.type == PropertyNotify && e.xproperty.window == window_ &&
                   e.xproperty.atom == reply->property && e.xproperty.state == PropertyNewValue;
          },
          other);
      if (!got) {
        return fail(c_.lost() ? "the X server connection was lost"
                              : "the clipboard owner stopped sending");
      }
      chunk = get_property(c_, window_, reply->property, true);
      if (!chunk) return fail("clipboard content too large or unreadable");
      // Leaves before type and format are overwritten, so they stay those of the last real chunk.
      // A transfer without any data keeps format 0, which fetch() reads as none.
      if (chunk->bytes.empty() && chunk->items.empty()) break;
      whole.type = chunk->type;
      whole.format = chunk->format;
      whole.bytes.insert(whole.bytes.end(), chunk->bytes.begin(), chunk->bytes.end());
      whole.items.insert(whole.items.end(), chunk->items.begin(), chunk->items.end());
      if (whole.bytes.size() > kMaxTransfer) return fail("clipboard content too large");
    }
    return std::optional<Property>(std::move(whole));
  }

  Connection c_;
  Atoms atoms_;
  Window window_;
  std::unique_ptr<Owner> owner_;
  bool fixes_ = false;
  int fixes_event_ = 0;
  // Starts true so that the first refresh() takes the path of a changed clipboard.
  bool changed_ = true;
  std::optional<std::vector<Atom>> targets_;
  // An entry without a value records that the target is not offered or was refused.
  std::map<Atom, std::optional<std::shared_ptr<const Bytes>>> cache_;
  std::optional<RgbaImage> image_;
};

}  // namespace

Result<std::unique_ptr<Pasteboard>> x11_pasteboard(const std::string& display) {
  auto p = X11Pasteboard::open(display);
  if (!p) return fail(p.error());
  return std::unique_ptr<Pasteboard>(std::move(*p));
}

}  // namespace tervalon::clipboard
