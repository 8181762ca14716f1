#!/usr/bin/env bash
# Makes a private certificate authority and the certificates that morla-ops uses for
# HTTPS and for the agent link's mutual TLS, with openssl, for a test or a small estate.
#
#   scripts/make-certs.sh [-d DIR] [-s NAME_OR_IP]... [-a IP[,IP...]]... [--days N]
#
#   -d DIR     where the files go (default ./certs); created 0700 when missing
#   -s NAME    a DNS name or IP address of the server, for its certificate's subject
#              alternative names (repeat for more; default: localhost and 127.0.0.1)
#   -a IPS     one agent: the IP address(es) it connects from, comma-separated; its
#              certificate names them as IP SANs (repeat -a for more agents)
#   --days N   validity of new certificates (default 825)
#
# Files (keys 0600, certificates 0644):
#   ca.crt, ca.key                   the authority; kept and reused when DIR has them,
#                                    so that agents can be added later
#   server.crt, server.key           for server.tls and rpc.tls (certFile, keyFile)
#   agent-<first IP>.crt, .key       for morla-agent --tls-cert/--tls-key
# ca.crt is rpc.tls.clientCAFile on the server and --tls-ca on every agent.
# Keys are ECDSA P-256. Existing server and agent files are replaced.
set -euo pipefail

dir=./certs
days=825
servers=()
agents=()
usage() { sed -n '2,22p' "$0" | sed 's/^# \{0,1\}//'; }
while [ $# -gt 0 ]; do
  case "$1" in
    -d) dir=${2:?-d needs a directory}; shift 2 ;;
    -s) servers+=("${2:?-s needs a name or address}"); shift 2 ;;
    -a) agents+=("${2:?-a needs an IP address}"); shift 2 ;;
    --days) days=${2:?--days needs a number}; shift 2 ;;
    -h|--help) usage; exit 0 ;;
    *) echo "make-certs.sh: unknown argument $1" >&2; usage >&2; exit 2 ;;
  esac
done
[[ "$days" =~ ^[1-9][0-9]*$ ]] || { echo "make-certs.sh: --days takes a positive number" >&2; exit 2; }
[ ${#servers[@]} -gt 0 ] || servers=(localhost 127.0.0.1)
command -v openssl >/dev/null || { echo "make-certs.sh: openssl is not installed" >&2; exit 1; }

is_ip() {
  [[ "$1" =~ ^[0-9]+\.[0-9]+\.[0-9]+\.[0-9]+$ ]] || [[ "$1" == *:* ]]
}

# A subjectAltName value from names and addresses.
san_of() {
  local out="" item
  for item in "$@"; do
    if is_ip "$item"; then out+="${out:+,}IP:$item"; else out+="${out:+,}DNS:$item"; fi
  done
  echo "$out"
}

new_key() {  # new_key FILE: an ECDSA P-256 key readable by its owner only
  (umask 077 && openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$1" 2>/dev/null)
  chmod 600 "$1"
}

# sign NAME CN SAN USAGE: NAME.key and NAME.crt, signed by the authority.
sign() {
  local name=$1 cn=$2 san=$3 usage=$4 ext
  ext=$(mktemp)
  cat >"$ext" <<EXT
basicConstraints = critical, CA:FALSE
keyUsage = critical, digitalSignature, keyEncipherment
extendedKeyUsage = $usage
subjectAltName = $san
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
EXT
  new_key "$dir/$name.key"
  openssl req -new -key "$dir/$name.key" -subj "/O=morla-ops/CN=$cn" -out "$dir/$name.csr" 2>/dev/null
  openssl x509 -req -in "$dir/$name.csr" -CA "$dir/ca.crt" -CAkey "$dir/ca.key" \
    -CAcreateserial -CAserial "$dir/ca.srl" -days "$days" -sha256 -extfile "$ext" \
    -out "$dir/$name.crt" 2>/dev/null
  chmod 644 "$dir/$name.crt"
  rm -f "$dir/$name.csr" "$ext"
  echo "make-certs.sh: $dir/$name.crt ($san)"
}

if [ ! -d "$dir" ]; then
  (umask 077 && mkdir -p "$dir")
fi

if [ -f "$dir/ca.crt" ] && [ -f "$dir/ca.key" ]; then
  echo "make-certs.sh: using the authority in $dir/ca.crt"
else
  new_key "$dir/ca.key"
  openssl req -x509 -new -key "$dir/ca.key" -sha256 -days 3650 \
    -subj "/O=morla-ops/CN=morla-ops private CA $(date +%Y%m%d%H%M%S)-$RANDOM" \
    -addext "basicConstraints=critical,CA:TRUE,pathlen:0" \
    -addext "keyUsage=critical,keyCertSign,cRLSign" \
    -addext "subjectKeyIdentifier=hash" \
    -out "$dir/ca.crt" 2>/dev/null
  chmod 644 "$dir/ca.crt"
  echo "make-certs.sh: $dir/ca.crt (new authority)"
fi

sign server "${servers[0]}" "$(san_of "${servers[@]}")" "serverAuth"

for a in "${agents[@]}"; do
  IFS=, read -r -a ips <<<"$a"
  for ip in "${ips[@]}"; do
    is_ip "$ip" || { echo "make-certs.sh: -a takes IP addresses, not $ip" >&2; exit 2; }
  done
  sign "agent-${ips[0]//:/_}" "agent ${ips[0]}" "$(san_of "${ips[@]}")" "clientAuth"
done
