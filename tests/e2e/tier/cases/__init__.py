"""The cases of the system tier, one module per stage of what the deployer and the removal do.
Each module ends with its list of (name, title, function); tests/e2e/run puts the lists together."""
