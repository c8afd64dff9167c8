#!/usr/bin/env bash
# Checks the built-in service catalog (resources/servicebook.tsv) and the
# seeded block list (resources/blocked.txt) against the expected layout:
# sections and services in order, the domain count of each service, no
# domain claimed twice, and block-list spelling of every name.
#
# Usage: scripts/check-servicebook.sh [resources-dir]
set -euo pipefail
export LC_ALL=C.UTF-8

dir=${1:-"$(cd "$(dirname "$0")/.." && pwd)/resources"}
tsv="$dir/servicebook.tsv"
blocked="$dir/blocked.txt"

# section | service | number of domains, in catalog order.
expected=$(cat <<'EOF'
Нейросети|ChatGPT|6
Нейросети|Claude|4
Нейросети|Gemini|9
Нейросети|Grok|2
Нейросети|Perplexity|3
Нейросети|DeepSeek|1
Нейросети|Poe|1
Нейросети|Mistral|1
Нейросети|Hugging Face|3
Код|Cursor|4
Код|GitHub Copilot|2
Код|GitHub|6
Код|GitLab|1
Код|JetBrains|2
Картинки и звук|Midjourney|1
Картинки и звук|Runway|1
Картинки и звук|Suno|2
Картинки и звук|Leonardo|1
Картинки и звук|Ideogram|1
Картинки и звук|ElevenLabs|1
Модели по API|OpenRouter|1
Модели по API|Groq|1
Модели по API|Together|2
Модели по API|Replicate|2
Работа|Figma|1
Работа|Notion|3
Работа|Linear|2
Работа|Slack|4
Работа|Miro|3
Работа|Canva|1
Работа|Atlassian|6
Работа|Zoom|3
Работа|Discord|6
Работа|Dropbox|4
Работа|1Password|3
Облака|Amazon Web Services|2
Облака|Google Cloud|5
Облака|Microsoft Azure|4
Облака|Oracle Cloud|2
Облака|DigitalOcean|2
Облака|Hetzner|2
Облака|Linode|1
Облака|Vultr|1
Облака|OVH|2
Мессенджер|Telegram|9
Сборка и базы|Fly|2
Сборка и базы|Render|2
Сборка и базы|Railway|1
Сборка и базы|Vercel|2
Сборка и базы|Netlify|2
Сборка и базы|Heroku|2
Сборка и базы|Supabase|2
Сборка и базы|Neon|1
Сборка и базы|PlanetScale|1
Сборка и базы|MongoDB|2
Сборка и базы|Docker|2
Сборка и базы|npm|2
Сборка и базы|PyPI|2
Сборка и базы|crates.io|1
Сборка и базы|Gradle|1
Сборка и базы|Terraform|2
EOF
)
expected_sections=8
expected_services=61
expected_total=151

fail=0
err() { echo "FAIL: $*" >&2; fail=1; }

[[ -r $tsv ]] || { echo "FAIL: cannot read $tsv" >&2; exit 1; }
[[ -r $blocked ]] || { echo "FAIL: cannot read $blocked" >&2; exit 1; }

# The embedded table itself must add up, so a typo there cannot hide a fault.
[[ $(printf '%s\n' "$expected" | cut -d'|' -f1 | uniq | wc -l) -eq $expected_sections ]] \
    || err "embedded table does not have $expected_sections sections"
[[ $(printf '%s\n' "$expected" | wc -l) -eq $expected_services ]] \
    || err "embedded table does not have $expected_services services"
[[ $(printf '%s\n' "$expected" | awk -F'|' '{ s += $3 } END { print s }') -eq $expected_total ]] \
    || err "embedded table does not add up to $expected_total domains"

# Shape of every line: three non-empty tab-separated fields, no stray bytes.
if grep -q $'\r' "$tsv"; then err "servicebook.tsv contains carriage returns"; fi
bad=$(awk -F'\t' 'NF != 3 || $1 == "" || $2 == "" || $3 == "" { print NR": "$0 }' "$tsv")
[[ -z $bad ]] || err "lines without exactly three non-empty fields:"$'\n'"$bad"
[[ -z $(tail -c1 "$tsv") ]] || err "servicebook.tsv does not end with a newline"

# Services appear as contiguous runs, in catalog order, with the right counts.
actual=$(awk -F'\t' '
    { key = $1 "|" $2
      if (key != prev) { if (NR > 1) print prev "|" n; prev = key; n = 0 }
      n++ }
    END { if (NR > 0) print prev "|" n }' "$tsv")
if [[ $actual != "$expected" ]]; then
    err "sections, services or counts differ from the catalog table:"
    diff <(printf '%s\n' "$expected") <(printf '%s\n' "$actual") >&2 || true
fi

total=$(wc -l < "$tsv")
[[ $total -eq $expected_total ]] || err "servicebook.tsv has $total lines, expected $expected_total"

domains=$(cut -f3 "$tsv")

dups=$(printf '%s\n' "$domains" | sort | uniq -d)
[[ -z $dups ]] || err "domains listed more than once:"$'\n'"$dups"

upper=$(printf '%s\n' "$domains" | grep '[[:upper:]]' || true)
[[ -z $upper ]] || err "domains not in lower case:"$'\n'"$upper"

shape=$(printf '%s\n' "$domains" | grep -Ev '^[a-z0-9-]+(\.[a-z0-9-]+)+$' || true)
[[ -z $shape ]] || err "domains with an invalid shape:"$'\n'"$shape"

# blocked.txt: the third column, "\n" between lines, nothing after the last.
if ! cmp -s <(printf '%s' "$domains") "$blocked"; then
    err "blocked.txt differs from the third column of servicebook.tsv"
    diff <(printf '%s\n' "$domains") <(cat "$blocked"; echo) >&2 || true
fi

if [[ $fail -ne 0 ]]; then
    exit 1
fi
echo "OK: $expected_sections sections, $expected_services services, $total domains"
