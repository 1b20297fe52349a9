/*
 * Mirrors one remote's list of held jobs between memory and a JSON file. Open hands out the store
 * for a path, and its constructor loads the file, starting empty when that is absent or
 * unreadable. Add and Remove change the list under mu_ and rewrite the whole file, while List and
 * Empty answer from memory. Add then calls the hook set through SetOnAdd, which the forwarder uses
 * to wake its prober.
 */
#include "internal/rprint/forward_hold.h"

#include <map>

#include "internal/base/file.h"
#include "internal/base/json.h"
#include "internal/base/log.h"

namespace rprint {

namespace {

std::mutex& registryMu() {
  static std::mutex mu;
  return mu;
}
// Weak entries let a store die with its last user; the next Open then reads the list back from
// disk.
std::map<std::string, std::weak_ptr<heldStore>>& registry() {
  static std::map<std::string, std::weak_ptr<heldStore>> m;
  return m;
}

}  // namespace

heldStore::heldStore(std::string path) : path_(std::move(path)) {
  auto text = base::ReadFile(path_);
  if (!text) {
    // No file yet is the normal first start, so only other read errors are logged.
    if (!text.error().Is(ENOENT)) base::Logf("读暂停作业列表失败: {}", text.error().message());
    return;
  }
  auto v = base::json::Parse(*text);
  if (!v || !v->is_object() || !v->contains("jobs") || !(*v)["jobs"].is_array()) {
    base::Logf("暂停作业列表 {} 已损坏，忽略", path_);
    return;
  }
  for (const auto& e : (*v)["jobs"]) {
    HeldJob j;
    base::json::Reader r(e, "HeldJob");
    r.Field("id", j.ID);
    r.Field("queue", j.Queue);
    r.Field("doc", j.Doc);
    if (r.Done() && j.ID > 0) jobs_.push_back(std::move(j));
  }
}

std::shared_ptr<heldStore> heldStore::Open(const std::string& dir, const std::string& remoteID) {
  std::string path = dir + "/" + remoteID + ".json";
  std::lock_guard lk(registryMu());
  auto& slot = registry()[path];
  if (auto s = slot.lock()) return s;
  auto s = std::make_shared<heldStore>(path);
  slot = s;
  return s;
}

std::vector<HeldJob> heldStore::List() {
  std::lock_guard lk(mu_);
  return jobs_;
}

bool heldStore::Empty() {
  std::lock_guard lk(mu_);
  return jobs_.empty();
}

Result<void> heldStore::saveNoLock() {
  base::json::Value list = base::json::Value::array();
  for (const auto& j : jobs_) {
    base::json::Value v = base::json::Value::object();
    v["id"] = j.ID;
    v["queue"] = j.Queue;
    v["doc"] = j.Doc;
    list.push_back(std::move(v));
  }
  base::json::Value root = base::json::Value::object();
  root["jobs"] = std::move(list);
  return base::WriteFileAtomic(path_, base::json::Dump(root) + "\n", 0600);
}

Result<void> heldStore::Add(const HeldJob& job) {
  std::function<void()> notify;
  Result<void> st;
  {
    std::lock_guard lk(mu_);
    jobs_.push_back(job);
    st = saveNoLock();
    notify = onAdd_;
  }
  // Called after mu_ is released: the hook may start the prober, whose Empty() locks mu_ again. It
  // runs even if the save failed, since the job is in memory.
  if (notify) notify();
  return st;
}

Result<void> heldStore::Remove(int id) {
  std::lock_guard lk(mu_);
  std::erase_if(jobs_, [id](const HeldJob& j) { return j.ID == id; });
  return saveNoLock();
}

void heldStore::SetOnAdd(std::function<void()> f) {
  std::lock_guard lk(mu_);
  onAdd_ = std::move(f);
}

}  // namespace rprint
