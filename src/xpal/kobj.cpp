// The object store: objects by path, each holding typed values by key, with
// per-key change notifications delivered on a queue under a reference.
#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "xpal/runtime.h"
#include "xpal/xpal.h"

namespace xpal_impl {
namespace {

struct StoredValue {
  int type = 0;
  std::string str;
  void* ptr = nullptr;
  int64_t num = 0;
  int priority = 0;
};

// One notification registration. Queued deliveries keep it alive; after
// unregistering, deliveries still queued are dropped and its release runs
// once the last of them is gone.
struct Watch {
  uint64_t id = 0;
  std::string key;  // empty: every key
  bool touch = false;
  int qid = 0;
  xpal_ref_t ref = 0;
  std::string name;
  xpal_kobj_notify_fn fn = nullptr;
  xpal_release_fn release = nullptr;
  Args args;
  bool active = true;  // guarded by g_kobj_mu

  // Runs on whichever thread drops the last reference, which may be a queue thread finishing a
  // delivery.
  ~Watch() {
    if (release) release(args.argc, args.argv);
  }
};

struct Verify {
  uint64_t id = 0;
  std::string key;
  xpal_value_verify_fn fn = nullptr;
  xpal_release_fn release = nullptr;
  Args args;
  ~Verify() {
    if (release) release(args.argc, args.argv);
  }
};

// The store's map holds a node while its path exists, and each open handle holds it too. After a
// removal the node lives on until its last handle closes, with `removed` telling handle users that
// it is no longer in the store.
struct Node {
  std::string path;
  bool removed = false;
  // Transparent: a lookup by a C string key builds no string.
  std::map<std::string, StoredValue, std::less<>> values;
  std::vector<std::shared_ptr<Watch>> watches;
  std::vector<std::shared_ptr<Verify>> verifies;
};

// Guards both registries, the id counters and the contents of nodes. It is not recursive, so code
// called with it held must not call back into the store.
std::mutex g_kobj_mu;
// Registries outlive static destruction: queue threads may still touch them
// while the process exits.
auto& g_nodes = *new std::map<std::string, std::shared_ptr<Node>>;
auto& g_handles = *new std::map<int64_t, std::shared_ptr<Node>>;
// Starts at 1 because a parent of zero or below stands for the root. Numbers are not reused, so a
// closed handle cannot come to name another object.
int64_t g_next_handle = 1;
// Shared by watches and verifiers; 0 is kept as the failure result of both register calls.
uint64_t g_next_watch = 1;

int kobjSetErrno(int rc) {
  if (rc < 0) errno = -rc;
  return rc;
}

// Normalises "a//b/" to "/a/b"; the root is "/".
std::string normalise(const std::string& p) {
  std::string out;
  size_t i = 0;
  while (i < p.size()) {
    while (i < p.size() && p[i] == '/') ++i;
    size_t j = i;
    while (j < p.size() && p[j] != '/') ++j;
    // False only after trailing slashes or in a path of slashes alone, where no name is left to
    // append. Names such as ".." get no special treatment.
    if (j > i) {
      out += '/';
      out.append(p, i, j - i);
    }
    i = j;
  }
  return out.empty() ? "/" : out;
}

// Builds the absolute path, leaving `out` untouched on failure. A leading slash does not escape
// the parent: "/x" under a parent at "/a" gives "/a//x", normalised to "/a/x". An empty path names
// the parent itself.
bool resolveLocked(int64_t parent, const char* path, std::string* out) {
  if (!path) return false;
  std::string base;
  if (parent > 0) {
    auto it = g_handles.find(parent);
    if (it == g_handles.end() || it->second->removed) return false;
    base = it->second->path;
  }
  *out = normalise(base + "/" + path);
  return true;
}

// Returns the node at a path, creating it and its missing ancestors. For "/a/b" it recurses to
// "/a" and then to "/", where the recursion ends. The path must be normalised: without a slash in
// it, the recursion would never reach the root.
std::shared_ptr<Node> makeLocked(const std::string& path) {
  auto it = g_nodes.find(path);
  if (it != g_nodes.end()) return it->second;
  if (path != "/") {
    size_t slash = path.rfind('/');
    makeLocked(slash == 0 ? "/" : path.substr(0, slash));
  }
  auto n = std::make_shared<Node>();
  n->path = path;
  g_nodes[path] = n;
  return n;
}

// Gives null both for an unknown handle and for one whose object was removed, so callers need a
// single check.
std::shared_ptr<Node> nodeLocked(int64_t handle) {
  auto it = g_handles.find(handle);
  if (it == g_handles.end() || it->second->removed) return nullptr;
  return it->second;
}

// A snapshot taken at the time of the change: the watcher sees the value as it was then, even if
// the key has been set again before the queue runs. For a pointer value only the address is
// copied, so nothing here keeps its target alive.
struct Delivery {
  std::shared_ptr<Watch> watch;
  std::string path;
  std::string key;
  bool present = false;
  StoredValue value;
};

// Call without g_kobj_mu: if a post is refused, the delivery is dropped here, and with it possibly
// the last reference to a watch, whose release then runs on this thread.
void deliver(std::vector<Delivery>& out) {
  for (auto& d : out) {
    auto shared = std::make_shared<Delivery>(std::move(d));
    // A watch without a queue of its own goes to the main queue, looked up at each delivery, not
    // at registration.
    int qid = shared->watch->qid > 0 ? shared->watch->qid : xpal_mpq_main();
    postInternal(qid, shared->watch->ref, shared->watch->name.c_str(),
                 [shared](uint64_t ts, void* robj) {
                   {
                     std::lock_guard<std::mutex> lk(g_kobj_mu);
                     // The lock covers only this test, so the callback may itself use the store.
                     // An unregister that comes after the test does not stop this run, but the
                     // release still waits because the closure holds the watch.
                     if (!shared->watch->active) return;
                   }
                   xpal_value_t v{};
                   // Stays null for a removed key, which is how the callback tells a removal from
                   // a new value.
                   const xpal_value_t* pv = nullptr;
                   if (shared->present) {
                     v.type = shared->value.type;
                     v.str = shared->value.str.c_str();
                     v.len = shared->value.str.size();
                     v.ptr = shared->value.ptr;
                     v.num = shared->value.num;
                     pv = &v;
                   }
                   Watch& w = *shared->watch;
                   w.fn(ts, robj, shared->path.c_str(), shared->key.c_str(), pv, w.args.argc,
                        w.args.argv);
                 });
  }
  out.clear();
}

// Picks the watches for one key and copies what each needs into `out`, for deliver to post once
// the lock is dropped. A null `v` reports a removal. Collecting under the lock ties each snapshot
// to the change that caused it.
void collectLocked(Node& n, const std::string& key, bool changed, const StoredValue* v,
                   std::vector<Delivery>& out) {
  for (auto& w : n.watches) {
    if (!w->active || (!w->key.empty() && w->key != key)) continue;
    // A write that stores an equal value reaches only the watches registered with touch.
    if (!changed && !w->touch) continue;
    Delivery d;
    d.watch = w;
    d.path = n.path;
    d.key = key;
    d.present = v != nullptr;
    if (v) d.value = *v;
    out.push_back(std::move(d));
  }
}

// The view borrows the string's storage, so it is valid only while `s` is neither changed nor
// destroyed.
xpal_value_t viewOf(const StoredValue& s) {
  xpal_value_t v{};
  v.type = s.type;
  v.str = s.str.c_str();
  v.len = s.str.size();
  v.ptr = s.ptr;
  v.num = s.num;
  return v;
}

// Returns 1 when the stored value changed, 0 when it was equal or lost on priority, and a negative
// code on failure. Verifiers come first, so a refused value fails even if its priority would have
// lost anyway.
int setValue(int64_t handle, const char* key, int priority, StoredValue nv) {
  if (!key || !*key) return -EINVAL;
  std::vector<Delivery> out;
  int rc = 0;
  {
    std::lock_guard<std::mutex> lk(g_kobj_mu);
    auto n = nodeLocked(handle);
    if (!n) return -ENOENT;
    xpal_value_t view = viewOf(nv);
    for (auto& vf : n->verifies) {
      // Runs with g_kobj_mu held: a verifier that called any store function would deadlock.
      if (vf->key == key && vf->fn(&view, vf->args.argc, vf->args.argv) != 0) return -EINVAL;
    }
    auto it = n->values.find(key);
    bool changed = true;
    if (it != n->values.end()) {
      StoredValue& old = it->second;
      // With a stored priority of 5, a write at 3 is dropped without notifying anyone, while one
      // at 5 or 7 replaces the value.
      if (priority < old.priority) return 0;
      changed = old.type != nv.type || old.str != nv.str || old.ptr != nv.ptr || old.num != nv.num;
    }
    // Set even when the value is equal, so rewriting the same value at a higher priority shuts out
    // later writes below it.
    nv.priority = priority;
    StoredValue& slot = n->values[key];
    slot = std::move(nv);
    rc = changed ? 1 : 0;
    collectLocked(*n, key, changed, &slot, out);
  }
  deliver(out);
  return rc;
}

}  // namespace
}  // namespace xpal_impl

using namespace xpal_impl;

extern "C" {

int xpal_kobj_mkdir(int64_t parent, const char* path) {
  std::lock_guard<std::mutex> lk(g_kobj_mu);
  std::string p;
  if (!resolveLocked(parent, path, &p)) return kobjSetErrno(-EINVAL);
  if (g_nodes.count(p)) return kobjSetErrno(-EEXIST);
  // Missing parents are created as well, so "/a/b" needs no earlier call for "/a".
  makeLocked(p);
  return 0;
}

int64_t xpal_kobj_open(int64_t parent, const char* path, int flags) {
  std::lock_guard<std::mutex> lk(g_kobj_mu);
  std::string p;
  if (!resolveLocked(parent, path, &p)) return kobjSetErrno(-EINVAL);
  std::shared_ptr<Node> n;
  auto it = g_nodes.find(p);
  if (it != g_nodes.end()) {
    n = it->second;
  } else if (flags & XPAL_KOBJ_CREATE) {
    n = makeLocked(p);
  } else {
    return kobjSetErrno(-ENOENT);
  }
  // Each open gives a new handle, even for the same object, and each needs its own close.
  int64_t h = g_next_handle++;
  g_handles[h] = n;
  return h;
}

int xpal_kobj_close(int64_t handle) {
  std::lock_guard<std::mutex> lk(g_kobj_mu);
  return g_handles.erase(handle) ? 0 : kobjSetErrno(-EBADF);
}

// Removes an object and everything below it, reporting each of their keys as removed.
int xpal_kobj_rm(int64_t parent, const char* path) {
  std::vector<Delivery> out;
  // Keeps the nodes alive past the locked block, so erasing them from the map cannot run a release
  // under the lock.
  std::vector<std::shared_ptr<Node>> gone;
  {
    std::lock_guard<std::mutex> lk(g_kobj_mu);
    std::string p;
    if (!resolveLocked(parent, path, &p)) return kobjSetErrno(-EINVAL);
    if (!g_nodes.count(p)) return kobjSetErrno(-ENOENT);
    // The added slash limits the match to real descendants: removing "/a" takes "/a/b" but leaves
    // "/ab".
    const std::string prefix = p == "/" ? "/" : p + "/";
    for (auto it = g_nodes.begin(); it != g_nodes.end();) {
      if (it->first == p || it->first.compare(0, prefix.size(), prefix) == 0) {
        Node& n = *it->second;
        n.removed = true;
        for (auto& [key, v] : n.values) collectLocked(n, key, true, nullptr, out);
        gone.push_back(it->second);
        it = g_nodes.erase(it);
      } else {
        ++it;
      }
    }
  }
  deliver(out);
  // Filled under the lock but destroyed after it, so a verifier's release may call the store.
  // Emptying the nodes here means the releases do not wait for handles that are still open.
  std::vector<std::shared_ptr<Verify>> verifies;
  {
    std::lock_guard<std::mutex> lk(g_kobj_mu);
    for (auto& n : gone) {
      for (auto& v : n->verifies) verifies.push_back(std::move(v));
      n->verifies.clear();
    }
  }
  return 0;
}

int xpal_kobj_path(int64_t handle, char* buf, size_t size) {
  std::lock_guard<std::mutex> lk(g_kobj_mu);
  auto n = nodeLocked(handle);
  if (!n) return kobjSetErrno(-ENOENT);
  // The size must leave room for the terminating zero: "/a/b" needs 5 bytes and returns 4.
  if (!buf || size <= n->path.size()) return kobjSetErrno(-ERANGE);
  std::memcpy(buf, n->path.c_str(), n->path.size() + 1);
  return static_cast<int>(n->path.size());
}

int xpal_kobj_type(int64_t handle, const char* key) {
  std::lock_guard<std::mutex> lk(g_kobj_mu);
  auto n = nodeLocked(handle);
  if (!n || !key) return kobjSetErrno(-ENOENT);
  auto it = n->values.find(key);
  if (it == n->values.end()) return kobjSetErrno(-ENOENT);
  return it->second.type;
}

int xpal_value_set_string(int64_t handle, const char* key, int priority, const char* text) {
  if (!text) return kobjSetErrno(-EINVAL);
  StoredValue v;
  v.type = XPAL_VALUE_STRING;
  v.str = text;
  return kobjSetErrno(setValue(handle, key, priority, std::move(v)));
}

int xpal_value_set_int(int64_t handle, const char* key, int priority, int64_t value) {
  StoredValue v;
  v.type = XPAL_VALUE_INT;
  v.num = value;
  return kobjSetErrno(setValue(handle, key, priority, std::move(v)));
}

int xpal_value_set_pointer(int64_t handle, const char* key, void* value) {
  StoredValue v;
  v.type = XPAL_VALUE_POINTER;
  v.ptr = value;
  int rc = setValue(handle, key, 0, std::move(v));
  // Folds the "changed" result of 1 into 0, unlike the string and int setters, which pass it on.
  return kobjSetErrno(rc < 0 ? rc : 0);
}

int xpal_value_get(int64_t handle, const char* key, int type, void* out) {
  std::lock_guard<std::mutex> lk(g_kobj_mu);
  // Borrowed under the lock: readers are frequent and need no reference.
  const auto found = g_handles.find(handle);
  const Node* n =
      found == g_handles.end() || found->second->removed ? nullptr : found->second.get();
  if (!n || !key) return kobjSetErrno(-ENOENT);
  auto it = n->values.find(key);
  if (it == n->values.end()) return kobjSetErrno(-ENOENT);
  const StoredValue& v = it->second;
  if (v.type != type) return kobjSetErrno(-EINVAL);
  // A null `out` turns the call into a test that the key exists with this type.
  if (!out) return 0;
  switch (type) {
    case XPAL_VALUE_STRING: {
      // The caller gets its own copy, because the stored string can change as soon as the lock is
      // released.
      char* copy = xpal_strdup(v.str.c_str());
      if (!copy) return kobjSetErrno(-ENOMEM);
      *static_cast<char**>(out) = copy;
      return 0;
    }
    case XPAL_VALUE_INT:
      *static_cast<int64_t*>(out) = v.num;
      return 0;
    case XPAL_VALUE_POINTER:
      *static_cast<void**>(out) = v.ptr;
      return 0;
    default:
      return kobjSetErrno(-EINVAL);
  }
}

int xpal_value_get_pointer(int64_t handle, const char* key, void** out) {
  return xpal_value_get(handle, key, XPAL_VALUE_POINTER, out);
}

int xpal_value_rm(int64_t handle, const char* key) {
  std::vector<Delivery> out;
  {
    std::lock_guard<std::mutex> lk(g_kobj_mu);
    auto n = nodeLocked(handle);
    if (!n || !key) return kobjSetErrno(-ENOENT);
    if (!n->values.erase(key)) return kobjSetErrno(-ENOENT);
    // Collected after the erase, with the watches still on the node, so they also hear of a later
    // set of the same key.
    collectLocked(*n, key, true, nullptr, out);
  }
  deliver(out);
  return 0;
}

uint64_t xpal_kobj_notify_register_args(int64_t handle, const char* key, int touch, int qid,
                                        xpal_ref_t ref, const char* name, xpal_kobj_notify_fn fn,
                                        xpal_release_fn release, uintptr_t argc, ...) {
  if (!fn) return 0;
  auto w = std::make_shared<Watch>();
  va_list ap;
  va_start(ap, argc);
  bool ok = readArgs(w->args, argc, ap);
  va_end(ap);
  if (!ok) return 0;
  std::lock_guard<std::mutex> lk(g_kobj_mu);
  auto n = nodeLocked(handle);
  if (!n) return 0;
  // A null key becomes the empty string, which matches every key.
  w->key = key ? key : "";
  w->touch = touch != 0;
  w->qid = qid;
  w->ref = ref;
  w->name = name ? name : "";
  w->fn = fn;
  // Set last: a failed registration leaves the caller owning its arguments.
  w->release = release;
  w->id = g_next_watch++;
  n->watches.push_back(w);
  return w->id;
}

int xpal_kobj_notify_unregister(int64_t handle, uint64_t notify) {
  // Declared outside the locked block so that the last reference drops after the unlock and the
  // release may call the store.
  std::shared_ptr<Watch> w;
  {
    std::lock_guard<std::mutex> lk(g_kobj_mu);
    // Looks the handle up directly rather than through nodeLocked, so a watch can still be
    // unregistered after its object was removed.
    auto it = g_handles.find(handle);
    if (it == g_handles.end()) return kobjSetErrno(-EBADF);
    auto& ws = it->second->watches;
    for (auto wi = ws.begin(); wi != ws.end(); ++wi) {
      if ((*wi)->id == notify) {
        w = *wi;
        // Deliveries already queued hold the watch themselves, so taking it off the list is not
        // enough; this flag makes them return without calling the function.
        w->active = false;
        ws.erase(wi);
        break;
      }
    }
  }
  // The release runs here unless a delivery still holds the registration.
  return w ? 0 : kobjSetErrno(-ENOENT);
}

uint64_t xpal_value_verify_register_args(int64_t handle, const char* key,
                                         xpal_value_verify_fn fn, xpal_release_fn release,
                                         uintptr_t argc, ...) {
  if (!fn || !key) return 0;
  auto v = std::make_shared<Verify>();
  va_list ap;
  va_start(ap, argc);
  bool ok = readArgs(v->args, argc, ap);
  va_end(ap);
  if (!ok) return 0;
  std::lock_guard<std::mutex> lk(g_kobj_mu);
  auto n = nodeLocked(handle);
  if (!n) return 0;
  v->key = key;
  v->fn = fn;
  // Set only once nothing can fail any more, so a refused registration does not release arguments
  // the caller still owns.
  v->release = release;
  v->id = g_next_watch++;
  n->verifies.push_back(v);
  return v->id;
}

}  // extern "C"
