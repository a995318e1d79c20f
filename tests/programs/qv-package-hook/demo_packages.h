// The demo package the tests upgrade: version 2 replaces the program and
// its data and drops demo-old, which version 1 ships.
#pragma once

#include "apt_root.h"

namespace hooktest {

inline const char *const kDemo = "/opt/demo/bin/demo";
inline const char *const kDemoOld = "/opt/demo/bin/demo-old";
inline const char *const kDemoData = "/opt/demo/lib/data";

inline Package demo_1()
{
    return {"acme-demo",
            "1",
            {{kDemo, "#!/bin/sh\necho demo 1\n"},
             {kDemoOld, "#!/bin/sh\necho old\n"},
             {kDemoData, "data 1\n", 0644}}};
}

inline Package demo_2()
{
    return {"acme-demo", "2", {{kDemo, "#!/bin/sh\necho demo 2\n"}, {kDemoData, "data 2\n", 0644}}};
}

// A version 3 hook input that apt-get gave for "install ./acme-demo_2.deb" over
// demo 1 in the root of AptRoot (see apt_environment_test.cpp).
inline const char *const kUpgradeInput =
    "tests/programs/qv-package-hook/fixtures/acme-demo_1_to_2.v3";

}  // namespace hooktest
