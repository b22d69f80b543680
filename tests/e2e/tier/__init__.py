"""The system tier by concern; tests/e2e/run is the command that runs it.

  settings      names, paths, the inputs every case shares, the architecture under test
  support       Failed, run, poll, Stopwatch
  preparation   the test PKI, the release archive, the test deployer and its package, the image
  host          the container host: boot, exec, the doubles, a run of the deployer inside
  records       what the doubles recorded, the telemetry at the gateway
  case          a case and the checks every stage uses
  cases/        the cases, one module per stage
  demo          one deployment shown as an administrator sees it
"""
