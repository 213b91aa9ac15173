// Compile-time checks, against the macOS headers, of every value that this code writes down
// for the kernel instead of taking it from a header: the utun control records, which the
// portable code builds byte by byte so that tests on any host can check them, and the values
// the darwin files rely on. No code: the helper is built with this file only to fail the build
// when a header says otherwise.
#include <climits>
#include <cstddef>
#include <fcntl.h>
#include <net/if.h>
#include <spawn.h>
#include <string_view>
#include <sys/event.h>
#include <sys/ioctl.h>
#include <sys/kern_control.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/types.h>
#include <sys/ucred.h>
#include <sys/un.h>

#include "mactun/constants.hpp"
#include "mactun/tunnel_interface.hpp"

// Two headers of the utun interface are missing from some SDKs (the cross compiler's has
// neither); there the public values are written down here, and the system's win where they exist.
#if __has_include(<sys/sys_domain.h>)
#include <sys/sys_domain.h>
#else
#define SYSPROTO_CONTROL 2
#define AF_SYS_CONTROL 2
#endif
#if __has_include(<net/if_utun.h>)
#include <net/if_utun.h>
#else
#define UTUN_CONTROL_NAME "com.apple.net.utun_control"
#define UTUN_OPT_IFNAME 2
#endif

namespace mactun {
namespace {

// The utun kernel control.
static_assert(AFSystem == AF_SYSTEM);
static_assert(SysprotoControl == SYSPROTO_CONTROL);
static_assert(AFSysControl == AF_SYS_CONTROL);
static_assert(UtunOptIfname == UTUN_OPT_IFNAME);
static_assert(UtunControlName == std::string_view(UTUN_CONTROL_NAME));
static_assert(CtlIocGInfo == CTLIOCGINFO);
static_assert(InterfaceNameOptionSize >= IFNAMSIZ);

// ctl_info as utunControlInfoRecord and controlIDOf lay it out.
static_assert(ControlInfoSize == sizeof(ctl_info));
static_assert(offsetof(ctl_info, ctl_id) == 0 && sizeof(ctl_info::ctl_id) == 4);
static_assert(offsetof(ctl_info, ctl_name) == 4);
static_assert(UtunControlName.size() < sizeof(ctl_info::ctl_name), "room for the terminator");

// sockaddr_ctl as utunControlAddress lays it out.
static_assert(ControlAddressSize == sizeof(sockaddr_ctl));
static_assert(offsetof(sockaddr_ctl, sc_len) == 0 && sizeof(sockaddr_ctl::sc_len) == 1);
static_assert(offsetof(sockaddr_ctl, sc_family) == 1 && sizeof(sockaddr_ctl::sc_family) == 1);
static_assert(offsetof(sockaddr_ctl, ss_sysaddr) == 2 && sizeof(sockaddr_ctl::ss_sysaddr) == 2);
static_assert(offsetof(sockaddr_ctl, sc_id) == 4 && sizeof(sockaddr_ctl::sc_id) == 4);
static_assert(offsetof(sockaddr_ctl, sc_unit) == 8 && sizeof(sockaddr_ctl::sc_unit) == 4);
static_assert(offsetof(sockaddr_ctl, sc_reserved) == 12);

// The peer's credentials: level SOL_LOCAL is 0, and the record's layout version is checked on
// every answer.
static_assert(SOL_LOCAL == 0);
static_assert(LOCAL_PEERCRED == 1);
static_assert(XUCRED_VERSION == 0);
static_assert(offsetof(xucred, cr_version) == 0);
static_assert(offsetof(xucred, cr_uid) == 4 && sizeof(xucred::cr_uid) == 4);

// The control socket's path fits sockaddr_un with its terminator.
static_assert(ControlSocketPath.size() < sizeof(sockaddr_un::sun_path));

// Children: the spawn flags are a short, and the exit of a child is watched with kqueue.
static_assert(POSIX_SPAWN_CLOEXEC_DEFAULT > 0 && POSIX_SPAWN_CLOEXEC_DEFAULT <= SHRT_MAX);
static_assert(EVFILT_PROC == -5);
static_assert(NOTE_EXIT == 0x80000000U);

// The same on x86-64 and arm64 (the helper ships as one universal file, and this file is
// compiled for each architecture): 64-bit longs and pointers (LP64), 64-bit seconds, and
// control messages aligned to 32 bits, so that one descriptor's SCM_RIGHTS record takes
// 16 bytes on both; the process record's start time is read through the header's own struct.
static_assert(sizeof(long) == 8 && sizeof(void*) == 8 && sizeof(std::size_t) == 8);
static_assert(sizeof(time_t) == 8 && sizeof(timeval) == 16);
static_assert(sizeof(cmsghdr) == 12);
static_assert(CMSG_LEN(sizeof(int)) == 16 && CMSG_SPACE(sizeof(int)) == 16);
static_assert(sizeof(uid_t) == 4 && sizeof(pid_t) == 4);

// Durable writes.
static_assert(F_FULLFSYNC == 51);

// Sends never raise SIGPIPE: by flag where the headers offer it, by socket option always.
#ifndef SO_NOSIGPIPE
#error "SO_NOSIGPIPE is missing: writes to a closed connection would raise SIGPIPE"
#endif
static_assert(SO_NOSIGPIPE == 0x1022);
#ifdef MSG_NOSIGNAL
static_assert(MSG_NOSIGNAL == 0x80000);
#endif

}  // namespace
}  // namespace mactun
