#!/usr/bin/env bash
# Installs what a Norvale task needs, and only what is missing. Each mode
# adds to the one before it:
#
#   bash tools/install-deps.sh r       the R packages the package and the
#                                      examples use (Matrix); no root, no CMake
#   bash tools/install-deps.sh check   also testthat (CRAN), knitr, rmarkdown
#                                      and pandoc for the vignettes, future
#                                      for the parallel folds' tests, CMake and
#                                      GoogleTest for the native tests (Debian),
#                                      and the suggested peers: irlba (CRAN's
#                                      current release fails on R 4.2) and
#                                      RSpectra from Debian, PMA and nsprcomp
#                                      from CRAN, and Rmpi with OpenMPI
#                                      (Debian) for the 4-rank check
#   bash tools/install-deps.sh bench   the same, for the benchmarks, and pls
#                                      (public spectra for bench/structure.R)
#
# Debian packages come through apt-get, which needs root: when one is
# missing and this is not root, the script stops and names them. The peers
# are never required: one that cannot be installed, or is installed but
# fails on a tiny case, is reported and the benchmarks skip it.
set -euo pipefail
cd "$(dirname "$0")/.."

mode="${1:-check}"
case "$mode" in
  r|check|bench) ;;
  build) mode=check ;;
  *) echo "usage: $0 [r|check|bench]" >&2; exit 2 ;;
esac

missing_r_packages() {
  Rscript -e '
    need <- commandArgs(trailingOnly = TRUE)
    cat(need[!vapply(need, requireNamespace, logical(1), quietly = TRUE)])' "$@"
}

install_from_cran() {
  local missing
  missing=$(missing_r_packages "$@")
  [ -z "$missing" ] && return 0
  echo "installing R packages from CRAN: $missing"
  Rscript -e '
    need <- commandArgs(trailingOnly = TRUE)
    writable <- .libPaths()[file.access(.libPaths(), 2) == 0]
    if (!length(writable)) {
      stop("no writable R library for ", paste(need, collapse = ", "),
           ": set R_LIBS_USER to a folder of your own, or install them as root")
    }
    install.packages(need, lib = writable[1])
    still <- need[!vapply(need, requireNamespace, logical(1), quietly = TRUE)]
    if (length(still)) stop("could not install: ", paste(still, collapse = ", "))' $missing
}

apt_missing=()
need_apt() { apt_missing+=("$@"); }

install_from_debian() {
  [ ${#apt_missing[@]} -eq 0 ] && return 0
  if [ "$(id -u)" -ne 0 ]; then
    echo "missing Debian packages: ${apt_missing[*]}" >&2
    echo "installing them needs root: run 'apt-get install ${apt_missing[*]}' as root, then again" >&2
    exit 1
  fi
  echo "installing Debian packages: ${apt_missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq "${apt_missing[@]}"
  apt_missing=()
}

install_from_cran Matrix
[ "$mode" = r ] && exit 0

command -v cmake >/dev/null 2>&1 || need_apt cmake
[ -f /usr/include/gtest/gtest.h ] || need_apt libgtest-dev googletest
command -v pandoc >/dev/null 2>&1 || need_apt pandoc
for pkg in knitr rmarkdown future; do
  [ -z "$(missing_r_packages "$pkg")" ] || need_apt "r-cran-$pkg"
done
# MPI for the row-distributed fits' check on 4 ranks: Rmpi from Debian (with
# OpenMPI, whose mpirun starts the ranks); CRAN's pbdMPI needs R 4.5.
[ -z "$(missing_r_packages Rmpi)" ] || need_apt r-cran-rmpi
command -v mpirun >/dev/null 2>&1 || need_apt openmpi-bin
install_from_debian
install_from_cran testthat knitr rmarkdown future

# A peer counts as there only when it works on a tiny case (bench/peers.R).
broken_peers() {
  Rscript -e 'source("bench/peers.R"); cat(names(Filter(isFALSE, peers_working(quietly = TRUE))))'
}
# Peers are never required: without root, a Debian one is reported and
# skipped.
for peer in irlba RSpectra; do
  case " $(broken_peers) " in
    *" $peer "*) if [ "$(id -u)" -eq 0 ]; then
                   need_apt "r-cran-$(echo "$peer" | tr '[:upper:]' '[:lower:]')"
                   install_from_debian
                 fi ;;
  esac
done
for peer in PMA nsprcomp; do
  case " $(broken_peers) " in
    *" $peer "*) install_from_cran "$peer" || echo "could not install $peer: the benchmarks skip it" >&2 ;;
  esac
done
still=$(broken_peers)
if [ -n "$still" ]; then
  echo "benchmark peers absent or failing on this R: $still (the benchmarks skip them)" >&2
  Rscript -e 'source("bench/peers.R"); invisible(peers_working())' || true
fi

# Public data for bench/structure.R (NIR spectra of gasoline, in pls):
# never required, the benchmark skips it when absent.
if [ "$mode" = bench ] && [ -n "$(missing_r_packages pls)" ]; then
  install_from_cran pls || echo "could not install pls: bench/structure.R skips its spectra" >&2
fi
