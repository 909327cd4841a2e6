"""The README runs as written: its Python blocks (the tour) run without error, and its Python
sessions print what they show."""
import doctest
import os
import re

README = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "README.md")


def blocks(language):
    """The code blocks of the given language in README.md, each with its first line's number."""
    text = open(README, encoding="utf-8").read()
    found = [(text.count("\n", 0, m.start(1)), m.group(1))
             for m in re.finditer(rf"```{language}\n(.*?)```", text, re.S)]
    assert found, f"no {language} block in README.md"
    return found


def test_readme_tour_runs():
    for _, block in blocks("python"):
        exec(compile(block, "README.md", "exec"), {})


def test_readme_sessions_print_what_they_show():
    parser, report = doctest.DocTestParser(), []
    runner = doctest.DocTestRunner(optionflags=doctest.NORMALIZE_WHITESPACE)
    for line, session in blocks("pycon"):
        test = parser.get_doctest(session, {}, f"README.md, session at line {line + 1}", README,
                                  line)
        runner.run(test, out=report.append)
    assert runner.failures == 0, "".join(report)
