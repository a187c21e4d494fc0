#!/usr/bin/env bash
# What the message tests need on a fresh machine: the Japanese locales
# (ja_JP.UTF-8 and ja_JP.eucJP, made with localedef), the C library's own
# Japanese texts (libc-l10n, which locales brings) and the gettext tools
# that check po/dedupe.pot. .ci/run runs it before its first test and then
# sets DEDUPE_REQUIRE_LANGUAGES, so that a test that would skip for want of
# them fails instead.
set -euo pipefail

missing=()
command -v localedef >/dev/null && [[ -d /usr/share/i18n/locales ]] || missing+=(locales)
[[ -f /usr/share/locale/ja/LC_MESSAGES/libc.mo ]] || missing+=(libc-l10n)
command -v xgettext >/dev/null || missing+=(gettext)
if ((${#missing[@]})); then
  apt-get update -qq && apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

have() { locale -a 2>/dev/null | grep -q -i -x "$1"; }
have ja_JP.utf8 || localedef -i ja_JP -f UTF-8 ja_JP.UTF-8
have ja_JP.eucjp || localedef -i ja_JP -f EUC-JP ja_JP.eucJP
have ja_JP.utf8 && have ja_JP.eucjp || { echo "languages.sh: the Japanese locales were not made" >&2; exit 1; }
echo "languages.sh: ja_JP.UTF-8 and ja_JP.eucJP are installed"
