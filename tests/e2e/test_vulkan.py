"""The engine's Vulkan side as a host sees it: the compute shaders lie next
to the executable, and with -v the device list asks Vulkan for GPUs (the
engine packs only on AMD and Apple GPUs, which the test machines lack)."""

import os
import shutil
import subprocess

from tgrx_host import VERSION, engine_path, run_engine


def spirv_dir() -> str:
    return os.path.join(os.path.dirname(os.path.realpath(engine_path())), "vulkan", "spirv")


def test_compute_shaders_lie_next_to_the_engine_and_validate():
    shader = os.path.join(spirv_dir(), "CSVulkanCopyScanlines.spv")
    assert os.path.isfile(shader)
    validator = shutil.which("spirv-val")
    if validator:
        subprocess.run([validator, "--target-env", "vulkan1.2", shader], check=True)


def test_vulkan_switch_lists_no_device_without_a_supported_gpu():
    # The software driver is installed, but the engine's loader filter and
    # device filter both keep it out.
    env = dict(os.environ)
    for name in ("VK_LOADER_DRIVERS_DISABLE", "VK_LOADER_DRIVERS_SELECT", "VK_LOADER_LAYERS_DISABLE"):
        env.pop(name, None)
    run = run_engine(["-o", "0", "-E", "-v"], env=env)
    assert run.returncode == 0
    versions = [f.body for f in run.frames if f.type == VERSION]
    assert len(versions) == 1
    assert [d["id"] for d in versions[0]["devices"]] == ["cpu"]
    assert run.stderr == ""
