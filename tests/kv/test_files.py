import errno
import os
import subprocess
import sys
import threading

import pytest

import kv_probe as p


@pytest.mark.parametrize("size", [0, 1, 3 << 20])
def test_a_file_is_written_whole_and_replaced_leaving_no_part(tmp_path, size):
    p.replace_file(tmp_path, "out.json", b"old text")
    data = bytes(i % 251 for i in range(size))
    p.replace_file(str(tmp_path), "out.json", data)
    assert (tmp_path / "out.json").read_bytes() == data
    assert os.listdir(tmp_path) == ["out.json"]


def test_an_empty_folder_is_the_working_folder_and_names_are_bytes_as_given(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    p.replace_file("", b"caf\xe9.bin", b"x")
    assert os.listdir(b".") == [b"caf\xe9.bin"]


def test_parts_left_by_a_writer_that_no_longer_runs_are_removed(tmp_path):
    gone = subprocess.Popen([sys.executable, "-c", "pass"])
    gone.wait()
    running = subprocess.Popen([sys.executable, "-c", "import time; time.sleep(60)"])
    try:
        stale = f".out.json.{gone.pid}-4.part"
        kept = [f".out.json.{running.pid}-2.part",  # its writer still runs
                f".other.{os.getpid()}-9.part",     # this process's own
                ".out.json.part", f"out.{gone.pid}-1.part", f".out.{gone.pid}-x.part", ".out.0-1.part",
                f".out.{gone.pid}1.part"]
        for name in [stale, *kept]:
            (tmp_path / name).write_text("partial")
        p.replace_file(tmp_path, "out.json", b"{}")
        assert sorted(os.listdir(tmp_path)) == sorted([*kept, "out.json"])
    finally:
        running.kill()
        running.wait()


def test_a_writer_tag_names_this_process_and_only_such_tags_name_a_writer():
    first, second = p.writer_tag(), p.writer_tag()
    assert first != second and first.startswith(f"{os.getpid()}-")
    assert p.tag_writer(first) == os.getpid() and p.tag_writer("12-3") == 12
    for other in ["", "12", "12-", "-3", "12--3", "1-2-3", "a-1", "0-1", f"{2 ** 31}-1", "99999999999999999999-1"]:
        assert p.tag_writer(other) == 0, other


@pytest.mark.parametrize("make, code", [
    (lambda folder: folder / "missing", errno.ENOENT),
    (lambda folder: (folder / "out.json").mkdir() or folder, errno.EISDIR),
])
def test_a_failed_write_is_the_hosts_oserror_for_the_files_path_and_leaves_no_part(tmp_path, make, code):
    folder = make(tmp_path)
    with pytest.raises(OSError) as info:
        p.replace_file(folder, "out.json", b"{}")
    assert info.value.errno == code and info.value.filename == os.path.join(str(folder), "out.json")
    assert os.listdir(tmp_path) == (["out.json"] if code == errno.EISDIR else [])


def test_a_folder_without_a_utf8_name_is_named_in_the_error_as_the_host_decodes_it(tmp_path):
    folder = os.path.join(os.fsencode(tmp_path), b"gone\xff")
    with pytest.raises(FileNotFoundError) as info:
        p.replace_file(folder, "out.json", b"{}")
    assert info.value.filename == os.fsdecode(os.path.join(folder, b"out.json"))


def test_writers_on_several_threads_never_leave_a_mixed_file(tmp_path):
    texts = [bytes([65 + k]) * (200_000 + k) for k in range(6)]

    def write(text):
        for _ in range(15):
            p.replace_file(tmp_path, "shared.bin", text)

    threads = [threading.Thread(target=write, args=(t,)) for t in texts]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert (tmp_path / "shared.bin").read_bytes() in texts
    assert os.listdir(tmp_path) == ["shared.bin"]
