#!/usr/bin/env bash
# Installs what building and testing Norvale needs, and only what is missing:
# CMake and GoogleTest from Debian's packages, Matrix and testthat from CRAN
# (through the repository R is configured with).
#
#   bash tools/install-deps.sh         what the build and the tests need
#   bash tools/install-deps.sh bench   also the benchmark peers (irlba, PMA,
#                                      nsprcomp), suggested but never required
set -euo pipefail

mode="${1:-build}"
case "$mode" in
  build) r_packages='"Matrix", "testthat"' ;;
  bench) r_packages='"Matrix", "testthat", "irlba", "PMA", "nsprcomp"' ;;
  *) echo "usage: $0 [bench]" >&2; exit 2 ;;
esac

missing_apt=()
command -v cmake >/dev/null 2>&1 || missing_apt+=(cmake)
[ -f /usr/include/gtest/gtest.h ] || missing_apt+=(libgtest-dev googletest)

if [ ${#missing_apt[@]} -gt 0 ]; then
  echo "installing Debian packages: ${missing_apt[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq "${missing_apt[@]}"
fi

Rscript -e "
  need <- c($r_packages)
  missing <- need[!vapply(need, requireNamespace, logical(1), quietly = TRUE)]
  if (length(missing)) {
    message('installing R packages: ', paste(missing, collapse = ', '))
    install.packages(missing)
  }
  still <- need[!vapply(need, requireNamespace, logical(1), quietly = TRUE)]
  if (length(still)) stop('could not install: ', paste(still, collapse = ', '))
"
