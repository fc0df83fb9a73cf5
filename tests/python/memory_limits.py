"""What the tests of memory running out share: the settings of their worker processes and a call made under a
limit on the process's address space a little above what it holds."""
import resource

MIB = 2**20
# Host memory of a mebibyte or more is mapped for each allocation and given back when it is freed (a fixed threshold
# of the C library's allocator), so that no freed memory serves an allocation within the limit.
SETTINGS = {"XPU_HOST_THREADS": "2", "OMP_NUM_THREADS": "1", "MALLOC_MMAP_THRESHOLD_": str(MIB)}


def address_space():
    with open("/proc/self/status") as status:
        return next(int(line.split()[1]) * 1024 for line in status if line.startswith("VmSize:"))


def under_limit(headroom_mib, attempt):
    """attempt() with the address space limited to `headroom_mib` MiB above what the process holds: the exception's
    type name ("" when it returned) and its lines."""
    soft, hard = resource.getrlimit(resource.RLIMIT_AS)
    resource.setrlimit(resource.RLIMIT_AS, (address_space() + headroom_mib * MIB, hard))
    try:
        attempt()
        return "", []
    except Exception as raised:
        return type(raised).__name__, str(raised).splitlines()
    finally:
        resource.setrlimit(resource.RLIMIT_AS, (soft, hard))
