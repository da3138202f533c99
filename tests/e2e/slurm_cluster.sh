#!/usr/bin/env bash
# A throw-away single-node Slurm cluster for the end-to-end tests: munged,
# slurmctld and slurmd on 127.0.0.1, on ports other than Slurm's defaults,
# with configuration, key, state and logs all in DIR.
#   slurm_cluster.sh start DIR   starts the daemons; prints SLURM_CONF=...
#                                exits 77 with the reason when they cannot
#                                start on this machine
#   slurm_cluster.sh stop DIR    cancels every job, stops the daemons, and
#                                removes DIR
set -uo pipefail
action=${1:-}
dir=${2:-}
if [[ -z $action || -z $dir ]]; then
  echo "usage: slurm_cluster.sh start|stop DIR" >&2
  exit 2
fi
node=orvane-e2e-node
conf="$dir/slurm.conf"

skip() {
  echo "SKIP: $*" >&2
  for log in "$dir"/*.log; do
    [[ -f $log ]] && tail -n 5 "$log" | sed "s|^|  $(basename "$log"): |" >&2
  done
  stop_daemons
  exit 77
}

stop_pid() {  # pid file
  local file=$1 pid
  [[ -f $file ]] || return 0
  pid=$(cat "$file" 2>/dev/null)
  [[ $pid =~ ^[0-9]+$ ]] || return 0
  kill -TERM "$pid" 2>/dev/null || return 0
  for _ in $(seq 50); do
    kill -0 "$pid" 2>/dev/null || return 0
    sleep 0.1
  done
  kill -KILL "$pid" 2>/dev/null || true
}

stop_daemons() {
  if [[ -f $conf ]] && [[ -f $dir/slurmctld.pid ]]; then
    SLURM_CONF=$conf timeout 10 scancel --quiet --full "--partition=e2e" >/dev/null 2>&1 || true
  fi
  stop_pid "$dir/slurmd.pid"
  stop_pid "$dir/slurmctld.pid"
  stop_pid "$dir/munged.pid"
}

case "$action" in
  start)
    for tool in munged slurmctld slurmd sbatch squeue scancel sinfo; do
      command -v "$tool" >/dev/null 2>&1 ||
        PATH=$PATH:/usr/sbin command -v "$tool" >/dev/null 2>&1 ||
        { echo "SKIP: $tool missing (Debian packages slurm-wlm, munge)" >&2; exit 77; }
    done
    export PATH=$PATH:/usr/sbin
    rm -rf "$dir"
    mkdir -p "$dir/state" "$dir/spool" "$dir/munge"
    chmod 0700 "$dir" "$dir/munge"
    # Ports the system just handed out, so that two runs do not meet.
    read -r ctld_port slurmd_port < <(python3 -c '
import socket
s = [socket.socket() for _ in range(2)]
for x in s: x.bind(("127.0.0.1", 0))
print(*[x.getsockname()[1] for x in s])')
    head -c 1024 /dev/urandom >"$dir/munge/munge.key"
    chmod 0400 "$dir/munge/munge.key"
    cpus=8
    cat >"$conf" <<CONF
ClusterName=orvane-e2e
SlurmctldHost=$(hostname -s)(127.0.0.1)
SlurmctldPort=$ctld_port
SlurmdPort=$slurmd_port
AuthType=auth/munge
AuthInfo=socket=$dir/munge/munge.socket
CredType=cred/munge
SlurmUser=root
SlurmdUser=root
StateSaveLocation=$dir/state
SlurmdSpoolDir=$dir/spool
SlurmctldPidFile=$dir/slurmctld.pid
SlurmdPidFile=$dir/slurmd.pid
SlurmctldLogFile=$dir/slurmctld.log
SlurmdLogFile=$dir/slurmd.log
ProctrackType=proctrack/linuxproc
TaskPlugin=task/none
LaunchParameters=use_interactive_step
SchedulerType=sched/backfill
SelectType=select/cons_tres
SelectTypeParameters=CR_CPU
SlurmdParameters=config_overrides
ReturnToService=2
MpiDefault=none
JobCompType=jobcomp/none
AccountingStorageType=accounting_storage/none
JobAcctGatherType=jobacct_gather/none
SwitchType=switch/none
MinJobAge=300
NodeName=$node NodeAddr=127.0.0.1 NodeHostname=$(hostname -s) CPUs=$cpus RealMemory=1 State=UNKNOWN
PartitionName=e2e Nodes=$node Default=YES MaxTime=INFINITE State=UP
CONF
    munged --force --socket="$dir/munge/munge.socket" \
      --key-file="$dir/munge/munge.key" --pid-file="$dir/munged.pid" \
      --log-file="$dir/munged.log" --seed-file="$dir/munge/seed" ||
      skip "munged did not start"
    slurmctld -f "$conf" || skip "slurmctld did not start"
    slurmd -f "$conf" -N "$node" || skip "slurmd did not start"
    for _ in $(seq 150); do
      state=$(SLURM_CONF=$conf sinfo -h -N -o %T 2>/dev/null | head -n 1)
      if [[ $state == idle* ]]; then
        echo "SLURM_CONF=$conf"
        exit 0
      fi
      sleep 0.2
    done
    skip "the node did not become idle (state: ${state:-none})"
    ;;
  stop)
    stop_daemons
    rm -rf "$dir"
    ;;
  *)
    echo "usage: slurm_cluster.sh start|stop DIR" >&2
    exit 2
    ;;
esac
