#!/usr/bin/env bash
# Waits for the agent to apply the stand-in's demonstration policies, then
# prints the commands that show each endpoint-security feature at work.
#   . run_features.sh      (sourced by run.sh once the service runs, with the
#                           real agent; reads run.sh's variables)
# Every command printed is meant to be pasted as it stands.

# True once the agent's log of this run holds the line.
zv_saw() { [ -f "$zv_log" ] && tail -c "+$zv_from" "$zv_log" | grep -qF "$1"; }

# The agent fetches its policies at its first scheduler tick (30 s), with
# the company's CA in force by then.
features=("antivirus|invoke EnableAntiVirus succeed" "data-loss prevention|invoke EnableEdlp succeed")
[ -f "$viewer_dir/display" ] && features+=("watermark|start daemon job [WATERMARK_VIEW_DAEMONJOB]")
echo "waiting for the agent to apply the stand-in's policies (up to 90 s) ..."
for _ in $(seq 180); do
  all=1
  for f in "${features[@]}"; do zv_saw "${f#*|}" || all=0; done
  [ $all = 1 ] && break
  sleep 0.5
done
for f in "${features[@]}"; do
  if zv_saw "${f#*|}"; then echo "  ${f%%|*}: on"; else echo "  ${f%%|*}: not on yet (see $zv_log)"; fi
done

# A read counts once its file is 10 s old: the demo documents are by now.
made=$(stat -c %Y "$demo/card-numbers.docx")
while [ $(( $(date +%s) - made )) -le 10 ]; do sleep 0.5; done

rpc_agent="${ns_prefix}/usr/bin/python3 $top/tools/rpcclient/quorvane_rpc.py --agent"
feed="$feeder --out $auditpipe --root $sandbox --count 1 --uid \$(id -u) --signer com.quorvane.demo.editor"
cat <<MSG
the features, turned on by the stand-in's policies ($top/tools/mgmtserver/demo_policies.json):
the agent's desktop interface (ostralune.QuorvaneOstraluneService on 127.0.0.1:31056, for root and the
console user, the owner of $sandbox/dev/console):
  $rpc_agent list
  $rpc_agent call GetModuleStatus
antivirus: the policy scans $demo_mac every minute and quarantines every threat. Drop the
EICAR test file there; within a minute it is gone, and listed in the quarantine zone:
  printf '%s%s' 'X5O!P%@AP[4\\PZX54(P^)7CC)7}\$EICAR' '-STANDARD-ANTIVIRUS-TEST-FILE!\$H+H*' > $demo/eicar.com
  sleep 70; ls $demo
  $rpc_agent --defaults call GetAvQuarantineZoneItems
data-loss prevention: the policy looks for card numbers in what the demo editor
(com.quorvane.demo.editor) reads and uploads a copy as evidence. Feed the audit pipe the editor's
read of the demo document; within 90 s the stand-in logs the event and the upload:
  $feed --pid 4242 --path $demo_mac/card-numbers.docx
  sleep 90; grep -E 'dlp event|/sink/edlp' $sandbox/mgmtserver.log
the same for a picture of a card number, read through text recognition:
  $feed --pid 4243 --path $demo_mac/card-number.png
  sleep 90; grep -E 'dlp event|/sink/edlp' $sandbox/mgmtserver.log
MSG
if [ -f "$viewer_dir/display" ]; then
  cat <<MSG
watermark: the viewer draws the policy's text over the Xvfb screen $(cat "$viewer_dir/display"); a screenshot of it:
  import -display $(cat "$viewer_dir/display") -window root $sandbox/watermark.png
MSG
fi
