"""The Python blocks of the README and of every page under docs/ run as written, one page at a time,
its blocks one after another in one fresh interpreter, in an empty folder: the Quick start cannot go
stale. The pages' links between each other keep pointing at files and headings that exist."""
import pathlib
import re

import pytest

from support.helpers import run_fresh

ROOT = pathlib.Path(__file__).resolve().parent.parent
README = ROOT / "README.md"
PAGES = [README, *sorted((ROOT / "docs").glob("*.md"))]


def python_blocks(page):
    return re.findall(r"^```python\n(.*?)^```", page.read_text(), flags=re.S | re.M)


def anchor(heading):
    """The anchor a markdown renderer gives a heading: lower case, punctuation dropped, spaces as '-'."""
    return re.sub(r"[^\w\- ]", "", heading.strip().lower()).replace(" ", "-")


# The README always (its Quick start); a docs page once it has a runnable block
RUNNABLE = [README, *(page for page in PAGES[1:] if python_blocks(page))]


@pytest.mark.parametrize("page", RUNNABLE, ids=lambda p: p.name)
def test_every_python_block_of_a_page_runs(page, tmp_path):
    blocks = python_blocks(page)
    assert blocks
    out = run_fresh("\n".join(blocks), cwd=tmp_path, env={"TF_CPP_MIN_LOG_LEVEL": "3"}, timeout=600)
    assert "Traceback" not in out.stderr
    if page == README:
        assert "trainer losses" in out.stdout


@pytest.mark.parametrize("page", PAGES, ids=lambda p: p.name)
def test_links_between_the_pages_resolve(page):
    text = page.read_text()
    links = re.findall(r"\]\(([^)\s]+)\)", text)
    assert page != README or any(link.startswith("docs/") for link in links)
    for link in links:
        if re.match(r"[a-z]+:", link):
            continue
        path, _, fragment = link.partition("#")
        target = (page.parent / path).resolve() if path else page
        assert target.is_file(), f"{page.name}: {link}"
        if fragment and target.suffix == ".md":
            headings = re.findall(r"^#+ (.*)$", target.read_text(), flags=re.M)
            assert fragment in {anchor(h) for h in headings}, f"{page.name}: {link}"
