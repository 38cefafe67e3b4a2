#!/usr/bin/env bash
# Sets up, builds, and verifies one sample asset, printing the report.
set -euo pipefail
cd "$(dirname "$0")/.."
asset=${1:-../shared/testdata/public/adobe-20220124-CA.jpg}
mime=${2:-image/jpeg}
scripts/setup.sh
scripts/build.sh
exec .venv/bin/quillmar-c2pa verify "$asset" --mime "$mime"
