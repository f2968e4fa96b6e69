// Linux: statvfs for space, /proc/self/mounts for the volume list. Only file systems
// backed by a block device count, which is what "fixed or removable drive" means here.
#include <mntent.h>
#include <sys/statvfs.h>

#include <cerrno>
#include <cstdio>
#include <set>

#include "base/files.hpp"
#include "platform/sysinfo.hpp"

namespace cv::platform {
namespace {

class LinuxSysInfo final : public SysInfo {
 public:
  Result<int64_t> freeDiskBytes(const std::string& path) override {
    struct statvfs st {};
    if (::statvfs(path.c_str(), &st) != 0) return fail(pathError("statvfs", path, errno));
    return int64_t(st.f_bavail) * int64_t(st.f_frsize);
  }

  Result<std::vector<Volume>> volumes() override {
    FILE* f = ::setmntent("/proc/self/mounts", "r");
    if (!f) return fail(pathError("open", "/proc/self/mounts", errno));
    std::vector<Volume> out;
    std::set<std::string> seenDevices;  // a device mounted twice (bind mounts) counts once
    struct mntent entry {};
    char buf[4096];
    while (::getmntent_r(f, &entry, buf, sizeof buf)) {
      std::string device = entry.mnt_fsname;
      if (device.rfind("/dev/", 0) != 0 || device.rfind("/dev/loop", 0) == 0) continue;
      if (!seenDevices.insert(device).second) continue;
      struct statvfs st {};
      if (::statvfs(entry.mnt_dir, &st) != 0) continue;
      Volume v;
      v.path = entry.mnt_dir;
      v.freeBytes = int64_t(st.f_bavail) * int64_t(st.f_frsize);
      v.totalBytes = int64_t(st.f_blocks) * int64_t(st.f_frsize);
      v.fsType = entry.mnt_type;
      v.readOnly = (st.f_flag & ST_RDONLY) != 0;
      if (v.totalBytes < kMinVolumeBytes) continue;
      out.push_back(std::move(v));
    }
    ::endmntent(f);
    return out;
  }
};

}  // namespace

SysInfo& systemInfo() {
  static LinuxSysInfo info;
  return info;
}

}  // namespace cv::platform
