"""The bus service: one process owns a bus device and serves its exchanges to
every program and machine that shares the line."""
