#!/bin/sh
# Writes a new ECH key file for quarrow's ECH directory ("echPath") and prints the
# ECHConfigList of that one key in base64, the value of the "ech" parameter of a DNS HTTPS record.
#
#   scripts/ech-keygen.sh <public name> <config id 0-255> <output .json file>
#
# Needs bssl-tool (Debian package android-boringssl). The file holds the private key: it is
# created with mode 0600 and must stay out of reach of anyone but the server.
set -eu

if [ $# -ne 3 ]; then
  echo "usage: $0 <public name> <config id 0-255> <output .json file>" >&2
  exit 2
fi
public_name=$1
config_id=$2
out=$3

case $config_id in
  '' | *[!0-9]*) echo "config id must be a number from 0 to 255" >&2; exit 2 ;;
esac
if [ "$config_id" -gt 255 ]; then
  echo "config id must be a number from 0 to 255" >&2
  exit 2
fi
# The name goes into JSON text unescaped; a host name never needs escaping.
case $public_name in
  '' | *[!A-Za-z0-9.-]*) echo "public name must be a host name" >&2; exit 2 ;;
esac
if [ -e "$out" ]; then
  echo "$out exists; not overwriting a key file" >&2
  exit 1
fi

umask 077
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
bssl-tool generate-ech -public-name "$public_name" -config-id "$config_id" \
  -out-ech-config "$work/config" -out-ech-config-list "$work/list" \
  -out-private-key "$work/key" >/dev/null

tmp="$out.tmp.$$"
cat >"$tmp" <<JSON
{
  "publicName": "$public_name",
  "configId": $config_id,
  "privateKey": "$(base64 -w0 "$work/key")",
  "config": "$(base64 -w0 "$work/config")"
}
JSON
mv "$tmp" "$out"
base64 -w0 "$work/list"
echo
