#!/bin/sh
# Text fidelity beside pdftotext and pandoc over documents made by office,
# browser, groff and cairo producers, and over the TeX manuals on this machine.
#   bench/docextract/fidelity_set.sh BUILD_DIR [WORK_DIR] [PER_PRODUCER]
# Installs the producers this benchmark alone needs (Debian packages), builds
# the set into WORK_DIR/set (kept, so two builds can be compared on it) and
# prints bench/docextract/fidelity_report.py's tables for the set and for
# the TeX manuals of the texlive -doc packages.
set -eu
build=${1:?build directory}
work=${2:-/tmp/trovex-fidelity}
per=${3:-30}
here=$(dirname "$0")

# Producers and references for this benchmark only; the project itself needs none.
need=""
command -v soffice >/dev/null || need="$need libreoffice-writer-nogui"
command -v chromium >/dev/null || need="$need chromium"
command -v groff >/dev/null && [ -d /usr/share/groff/current/font/devpdf ] || need="$need groff"
command -v ps2pdf >/dev/null || need="$need ghostscript"
command -v rsvg-convert >/dev/null || need="$need librsvg2-bin"
command -v pango-view >/dev/null || need="$need pango1.0-tools"
command -v pandoc >/dev/null || need="$need pandoc"
command -v pdftotext >/dev/null || need="$need poppler-utils"
/usr/bin/python3 -c 'import docx' 2>/dev/null || need="$need python3-docx"
[ -d /usr/share/hyphen ] || need="$need hyphen-en-us hyphen-de hyphen-fr"
[ -d /usr/share/fonts/opentype/linux-libertine ] || need="$need fonts-linuxlibertine fonts-noto-core fonts-liberation"
[ -d /usr/share/doc/texlive-doc/latex/base ] || need="$need texlive-latex-base-doc texlive-latex-recommended-doc"
if [ -n "$need" ]; then
  apt-get update -qq
  # shellcheck disable=SC2086
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends $need
fi

if [ ! -d "$work/set" ]; then
  /usr/bin/python3 "$here/fidelity_set.py" "$work/set" --per-producer "$per"
fi
echo "## Producers (PDF beside pdftotext, DOCX beside the source text and pandoc)"
/usr/bin/python3 "$here/fidelity_report.py" "$build" "$work/set"
echo "## TeX manuals (beside pdftotext)"
/usr/bin/python3 "$here/fidelity_report.py" "$build" /usr/share/doc --flat tex --max 300
