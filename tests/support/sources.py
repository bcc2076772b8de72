"""Reading the C++ sources as code: what the tests that hold the tree's rules read."""
import re


def code_of(text):
    """The text with its comments blanked (newlines kept, so positions keep their lines)."""
    out, i, n = [], 0, len(text)
    while i < n:
        if text.startswith("R\"", i) and (m := re.match(r'R"([^(\s]*)\(', text[i:])):
            end = text.find(")" + m.group(1) + '"', i)
            end = n if end < 0 else end + len(m.group(1)) + 2
            out.append(text[i:end])
            i = end
        elif text[i] == '"' or text[i] == "'" and not (i and text[i - 1].isalnum()):  # not 1'000
            j = i + 1
            while j < n and text[j] != text[i] and text[j] != "\n":
                j += 2 if text[j] == "\\" else 1
            out.append(text[i:j + 1])
            i = j + 1
        elif text.startswith("//", i):
            j = text.find("\n", i)
            i = n if j < 0 else j
        elif text.startswith("/*", i):
            j = text.find("*/", i + 2)
            j = n if j < 0 else j + 2
            out.append("\n" * text.count("\n", i, j))
            i = j
        else:
            out.append(text[i])
            i += 1
    return "".join(out)
