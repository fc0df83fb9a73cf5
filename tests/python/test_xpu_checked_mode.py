"""Checked mode (XPU_HOST_CHECKED=1 or 2): guard bytes around every XPU allocation catch a write
outside it, at synchronize() for a live block, and at the next synchronize(), launch or
allocation for a block freed after the write; the error names the allocation's size."""
import os

import pytest

torch = pytest.importorskip("torch")
xpu_host = pytest.importorskip("xpu_host")

pytestmark = pytest.mark.skipif(os.environ.get("XPU_HOST_CHECKED") not in ("1", "2"),
                                reason="checked mode is off (XPU_HOST_CHECKED=1 or 2 turns it on)")


def damaged(elements, dtype=torch.uint8):
    tensor = torch.zeros(elements, dtype=dtype, device="xpu")
    xpu_host._test_write_past_end(tensor)
    return tensor


def launch():
    xpu_host._test_submit_kernel(torch.zeros(16, dtype=torch.int32, device="xpu"), 16)


@pytest.mark.parametrize("elements, dtype, size", [(10, torch.uint8, 10), (7, torch.float32, 28),
                                                   (1, torch.float64, 8)])
def test_live_block_is_caught_at_synchronize_once(elements, dtype, size):
    tensor = damaged(elements, dtype)
    with pytest.raises(RuntimeError, match=f"allocation of {size} bytes was overwritten past"):
        xpu_host.synchronize()
    xpu_host.synchronize()  # reported once; the block stays usable
    assert torch.equal(tensor.cpu(), torch.zeros(elements, dtype=dtype))


def allocate():
    torch.empty(4, device="xpu")


def copy_to_device():
    torch.ones(3).to("xpu")


@pytest.mark.parametrize("next_step", [xpu_host.synchronize, allocate, copy_to_device, launch],
                         ids=["synchronize", "allocation", "copy", "launch"])
def test_freed_block_is_caught_at_the_next_step(next_step):
    tensor = damaged(12)
    del tensor  # the free records the damage and must not raise
    with pytest.raises(RuntimeError, match="allocation of 12 bytes was overwritten past its end"):
        next_step()
    next_step()


def test_intact_blocks_pass():
    tensors = [torch.randn(n, device="xpu") for n in (1, 63, 64, 65, 1000)]
    for tensor in tensors:
        tensor.mul_(2)
    del tensors[1:3]
    xpu_host.synchronize()


def test_damage_in_several_blocks_is_reported_together():
    first, second = damaged(5), damaged(9)
    with pytest.raises(RuntimeError) as error:
        xpu_host.synchronize()
    assert "allocation of 5 bytes" in str(error.value)
    assert "allocation of 9 bytes" in str(error.value)
    del first, second  # kept live through the synchronisation above


def test_the_damaging_hook_writes_only_guard_bytes():
    # 64 bytes: in mode 2 the page without access follows the storage's last byte, and there is no guard to write.
    tensor = torch.zeros(16, device="xpu")
    if os.environ["XPU_HOST_CHECKED"] == "2":
        with pytest.raises(RuntimeError, match="ends at a page without access in checked mode 2"):
            xpu_host._test_write_past_end(tensor)
        xpu_host.synchronize()
    else:
        xpu_host._test_write_past_end(tensor)
        with pytest.raises(RuntimeError, match="allocation of 64 bytes was overwritten past its end"):
            xpu_host.synchronize()
    with pytest.raises(RuntimeError, match="a zero tensor holds none"):
        xpu_host._test_write_past_end(torch._efficientzerotensor((3,), device="xpu"))
