#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Every source file names its licence in its first lines.
set -euo pipefail
cd "$1"
missing=$(git ls-files '*.cpp' '*.h' '*.h.in' '*.py' '*.sh' 'CMakeLists.txt' '*/CMakeLists.txt' '*.cmake' \
              run test .ci/run tools/vardelin-decrypt bench/run-benchmark |
          while read -r f; do head -5 "$f" | grep -q 'SPDX-License-Identifier: MIT' || echo "$f"; done)
if [ -n "$missing" ]; then
    echo "no SPDX-License-Identifier line in:"; echo "$missing"; exit 1
fi
