/*
 * Decides which paths and file systems the index covers. A path is judged from its text alone:
 * classify compares the deepest root with the deepest excluded path, then tests the parts below
 * that root through excludesName. A file system is judged by type, its statfs number being turned
 * into a name and compared with the configured list along with the mount table's name. Nothing
 * here touches the disk or changes the scope.
 */
#include "trovex/index/index_scope.h"

#include <algorithm>
#include <cstdint>

#include "common/path_below.h"

namespace trovex {

std::string_view fileSystemTypeName(long fsType) {
  // The cast drops sign extension: where long has 32 bits, 0xff534d42 arrives as -11317950 and
  // still has to meet its label.
  switch (static_cast<uint32_t>(fsType)) {
    case 0x9fa0: return "proc";
    case 0x62656572: return "sysfs";
    case 0x27e0eb: return "cgroup";
    case 0x63677270: return "cgroup2";
    case 0x1cd1: return "devpts";
    case 0x64626720: return "debugfs";
    case 0x74726163: return "tracefs";
    case 0x73636673: return "securityfs";
    case 0x6165676c: return "pstore";
    case 0xcafe4a11: return "bpf";
    case 0x62656570: return "configfs";
    case 0x65735543: return "fusectl";
    case 0x19800202: return "mqueue";
    case 0x958458f6: return "hugetlbfs";
    case 0x42494e4d: return "binfmt_misc";
    case 0x0187: return "autofs";
    case 0xde5e81e4: return "efivarfs";
    case 0xf97cff8c: return "selinuxfs";
    case 0x43415d53: return "smackfs";
    case 0x67596969: return "rpc_pipefs";
    case 0x6e667364: return "nfsd";
    case 0x6e736673: return "nsfs";
    case 0x6969: return "nfs";
    case 0x517b: return "smbfs";
    case 0xff534d42: return "cifs";
    case 0xfe534d42: return "smb3";
    case 0x73757245: return "coda";
    case 0x5346414f: return "afs";
    case 0x6b414653: return "afs";
    case 0x564c: return "ncpfs";
    case 0x00c36400: return "ceph";
    case 0x01021997: return "9p";
    case 0x0bd00bd0: return "lustre";
    case 0x20030528: return "orangefs";
    case 0x65735546: return "fuse";
    // ext2 and ext3 report this same number, so excluding "ext4" by name leaves them out too.
    case 0xEF53: return "ext4";
    case 0x01021994: return "tmpfs";
    case 0x9123683e: return "btrfs";
    case 0x58465342: return "xfs";
    case 0x794c7630: return "overlay";
    default: return "";
  }
}

// Built on the first call and kept until exit, so the reference stays valid; each IndexScope
// starts with its own copy.
const std::vector<std::string>& defaultExcludedFileSystems() {
  static const std::vector<std::string> types = {
      // pseudo
      "proc", "sysfs", "cgroup", "cgroup2", "devpts", "debugfs", "tracefs", "securityfs", "pstore", "bpf",
      "configfs", "fusectl", "mqueue", "hugetlbfs", "binfmt_misc", "autofs", "efivarfs", "selinuxfs", "smackfs",
      "rpc_pipefs", "nfsd", "nsfs", "fuse.portal", "fuse.lxcfs", "fuse.xdg-document-portal",
      // network
      "nfs", "nfs4", "smbfs", "cifs", "smb3", "coda", "afs", "ncpfs", "ceph", "9p", "lustre", "orangefs",
      "fuse.sshfs", "fuse.rclone", "fuse.s3fs", "fuse.gcsfuse", "fuse.curlftpfs", "fuse.davfs2", "fuse.gvfsd-fuse",
      "fuse.glusterfs", "fuse.ceph-fuse", "fuse.smbnetfs", "fuse.afpfs-ng", "fuse.goofys", "fuse.blobfuse",
      "fuse.blobfuse2", "fuse.mfs", "fuse.juicefs", "fuse.moosefs", "fuse.seaweedfs", "fuse.onedriver",
      "fuse.google-drive-ocamlfuse"};
  return types;
}

bool isDirectoryName(std::string_view text) {
  // classify cuts paths at '/', so an excluded name holding one could never equal a part.
  return !text.empty() && text != "." && text != ".." && text.find('/') == std::string_view::npos &&
         text.find('\0') == std::string_view::npos;
}

IndexScope::Place IndexScope::classify(std::string_view path) const {
  size_t root = 0, excluded = 0;  // length + 1 of the deepest, 0 for none
  for (const std::string& r : roots)
    if (r.size() + 1 > root && isAtOrBelow(path, r)) root = r.size() + 1;
  if (root == 0) return Place::kOutside;
  for (const std::string& e : excludedPaths)
    if (e.size() + 1 > excluded && isAtOrBelow(path, e)) excluded = e.size() + 1;
  // Both lie at or above path, so the longer is the deeper. With root /data/keep (11) and exclude
  // /data (6), /data/keep/x passes on; a tie also goes to the root.
  if (excluded > root) return Place::kExcluded;
  if (excludedNames.empty()) return Place::kInside;
  // The parts below the deciding root, each a name that may be excluded.
  size_t at = root == 2 ? 1 : root;  // just past the root's own text and its slash
  while (at < path.size()) {
    size_t end = path.find('/', at);
    if (end == std::string_view::npos) end = path.size();
    // The last part is tested too, so a path ending in an excluded name is itself excluded.
    if (excludesName(path.substr(at, end - at))) return Place::kExcluded;
    at = end + 1;
  }
  return Place::kInside;
}

bool IndexScope::excludesName(std::string_view name) const {
  return std::find(excludedNames.begin(), excludedNames.end(), name) != excludedNames.end();
}

bool IndexScope::excludesFileSystem(long fsType, std::string_view mountType) const {
  std::string_view kernelName = fileSystemTypeName(fsType);
  // Either name is enough: an nfs4 mount is also caught by "nfs", while "fuse.sshfs" can match
  // only through mountType, since the number yields just "fuse". Empty names are skipped, so an
  // unknown type matches nothing.
  for (const std::string& t : excludedFileSystems)
    if ((!kernelName.empty() && t == kernelName) || (!mountType.empty() && t == mountType)) return true;
  return false;
}

}  // namespace trovex
