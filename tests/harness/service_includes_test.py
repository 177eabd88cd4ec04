"""The services reach the catalog through the stores of the data layer (qx-queries, and the agent
store for the agent service), never through the database layer itself: no header or source of a
service library includes a qx/database/ header. The stores' headers may, and the services include
those."""

import pathlib
import re
import unittest

ROOT = pathlib.Path(__file__).resolve().parents[2]

# The libraries that hold services, each with the folders its code lives in.
SERVICE_LIBRARIES = [
    "server/libraries/qx-access",
    "server/libraries/qx-authz",
    "server/libraries/qx-execution",
    "server/libraries/qx-functions",
    "server/libraries/qx-projects",
    "server/libraries/qx-runs",
    "server/libraries/qx-tables",
    "extensions/qz-aiagent",
]

DATABASE_INCLUDE = re.compile(r'^\s*#\s*include\s*[<"](qx/database/[^>"]+)[>"]', re.M)


def offending_includes(library):
    found = []
    for folder in ("include", "src"):
        for path in sorted((ROOT / library / folder).rglob("*")):
            if path.suffix not in (".hpp", ".cpp", ".h", ".ipp"):
                continue
            for match in DATABASE_INCLUDE.finditer(path.read_text(errors="replace")):
                found.append(f"{path.relative_to(ROOT)}: {match.group(1)}")
    return found


class ServiceIncludes(unittest.TestCase):
    def test_every_listed_library_exists(self):
        for library in SERVICE_LIBRARIES:
            self.assertTrue((ROOT / library / "src").is_dir(), library)

    def test_no_service_includes_the_database_layer(self):
        found = [line for library in SERVICE_LIBRARIES for line in offending_includes(library)]
        self.assertEqual(found, [], "services include the database layer; call a store of the data layer instead:\n"
                         + "\n".join(found))

    def test_the_rule_sees_an_include(self):
        self.assertEqual(DATABASE_INCLUDE.findall('#include "qx/database/pg.hpp"\n#  include <qx/database/a.hpp>\n'
                                                  '// #include "qx/database/no.hpp"\n'),
                         ["qx/database/pg.hpp", "qx/database/a.hpp"])


if __name__ == "__main__":
    unittest.main()
