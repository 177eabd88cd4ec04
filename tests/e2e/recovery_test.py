"""Worker recovery in the real qx-server: with the local bridge there is no view of running workloads, so
attempts stuck in Dispatched past the configured time are given up on the recovery loop's timer. A
Requested run gets a new chance (ReScheduled, and at once dispatched again as a new attempt) and its
attempts fail; a stale attempt of a run in another status fails alone; an attempt within the time, or moved
on by its worker, stays.

The runs are seeded as the server leaves them: each with the pending pointer its execution wrote, bound at
its first dispatch to its first attempt."""
import time

import server_test
from handlers_test import ADMIN, new_id, sql
from server_test import Catalog, ServerCase


def setUpModule():
    server_test.CATALOG = Catalog()


# Who binds a run's pointer at dispatch: no user.
NO_USER = "0" * 26


def value(statement):
    lines = [line for line in sql(statement).splitlines()[1:] if line]
    return lines[0] if lines else None


def values(statement):
    return [line for line in sql(statement).splitlines()[1:] if line]


class Recovery(ServerCase):
    def setUp(self):
        super().setUp()
        self.project, self.group, self.collection = new_id(), new_id(), new_id()
        self.function, self.version = new_id(), new_id()
        sql(f"""
            INSERT INTO projects VALUES ('{self.project}', 'p_{self.project[:8]}', '', '/p', now(), '{ADMIN}', now(),
                                         '{ADMIN}', NULL);
            INSERT INTO groups VALUES ('{self.group}', '{self.project}', 'g', '', now(), '{ADMIN}', now(), '{ADMIN}',
                                       false);
            INSERT INTO collections (id, project_id, name, description, created_on, created_by_id, modified_on,
                                     modified_by_id, group_id, collection_type)
              VALUES ('{self.collection}', '{self.project}', 'sales', 'numbers', now(), '{ADMIN}', now(), '{ADMIN}',
                      '{self.group}', 'F');
            INSERT INTO functions (id, project_id, collection_id, name, description, decorator, runtime_values,
                                   function_id, stage_id, stage_base_path, storage_version, bundle_id, snippet,
                                   defined_on, defined_by_id, status, enabled)
              VALUES ('{self.version}', '{self.project}', '{self.collection}', 'load', 'd', 'T', '{{}}',
                      '{self.function}', '{new_id()}', '/', 'V1', '{new_id()}', 'x', now() - interval '1 day',
                      '{ADMIN}', 'A', true);
        """)

    def run_with_attempts(self, run_status, attempts):
        """A logical run of its own execution and attempts given as (status, seconds since dispatch or None):
        triggered three hours ago with its pending pointer, its attempts minted a second later, and its
        pointer bound to the first of them then."""
        execution, transaction, run, function = new_id(), new_id(), new_id(), new_id()
        triggered, minted = "now() - interval '3 hours'", "now() - interval '3 hours' + interval '1 second'"
        statements = [f"""
            INSERT INTO executions (id, project_id, collection_id, function_version_id, function_id, triggered_on,
                                    triggered_by_id)
              VALUES ('{execution}', '{self.project}', '{self.collection}', '{self.version}', '{self.function}',
                      {triggered}, '{ADMIN}');
            INSERT INTO transactions VALUES ('{transaction}', '{self.project}', '{self.collection}', '{execution}',
                                             'F', 'k', {triggered}, '{ADMIN}', '{self.group}');
            INSERT INTO logical_function_runs (id, project_id, collection_id, execution_id, transaction_id,
                                               function_id, function_version_id, trigger, triggered_on,
                                               triggered_by_id, status, group_id)
              VALUES ('{run}', '{self.project}', '{self.collection}', '{execution}', '{transaction}', '{function}',
                      '{self.version}', 'M', {triggered}, '{ADMIN}', '{run_status}', '{self.group}');
            INSERT INTO logical_function_run_pointers VALUES ('{new_id()}', '{self.project}', '{run}', 'P', NULL,
                                                              {triggered}, '{ADMIN}', 'IM');"""]
        ids = []
        for status, dispatched_ago in attempts:
            attempt = new_id()
            dispatched = "NULL" if dispatched_ago is None else f"now() - interval '{dispatched_ago} seconds'"
            statements.append(f"""
                INSERT INTO physical_function_runs (id, project_id, collection_id, function_version_id, execution_id,
                                                    transaction_id, triggered_on, triggered_by_id, trigger,
                                                    function_id, status, dispatched_on)
                  VALUES ('{attempt}', '{self.project}', '{self.collection}', '{self.version}', '{execution}',
                          '{transaction}', {minted}, '{ADMIN}', 'M', '{function}', '{status}', {dispatched});""")
            ids.append(attempt)
        statements.append(f"""
            INSERT INTO logical_function_run_pointers VALUES ('{new_id()}', '{self.project}', '{run}', 'B',
                                                              '{ids[0]}', {minted}, '{NO_USER}', 'ID');""")
        sql("\n".join(statements))
        return run, ids

    def run_status(self, run):
        return value(f"SELECT status FROM logical_function_runs WHERE id = '{run}'")

    def new_attempts(self, run, seeded):
        """The statuses of the run's attempts that the test did not seed, as attempt_status gives them."""
        return values(f"""SELECT a.status || ':' || (a.ended_on IS NOT NULL)::text
                          FROM physical_function_runs a JOIN logical_function_runs r
                            ON r.execution_id = a.execution_id AND r.function_id = a.function_id
                          WHERE r.id = '{run}' AND a.id NOT IN ({", ".join(f"'{i}'" for i in seeded)})""")

    def dispatched_again(self, run, seeded):
        """The run got its new chance: rescheduled, dispatched again as one new attempt, Requested once more."""
        return self.new_attempts(run, seeded) == ["DP:false"] and self.run_status(run) == "RR"

    def attempt_status(self, attempt):
        return value(f"SELECT status || ':' || (ended_on IS NOT NULL)::text FROM physical_function_runs "
                     f"WHERE id = '{attempt}'")

    def wait_for(self, check, timeout=20):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if check():
                return
            time.sleep(0.2)
        self.fail(f"not reached in {timeout} s:\n{self.server.log()}")

    def test_stale_dispatched_attempts_are_given_up_on_the_timer(self):
        # One second between ticks, a minute in Dispatched before an attempt counts as stuck.
        self.server = self.started(self.config(check_frequency=1, stuck_requested_timeout=60))
        requested, [stale, sibling] = self.run_with_attempts("RR", [("DP", 3600), ("R", None)])
        other, [stale_alone] = self.run_with_attempts("F", [("DP", 61)])
        young, [recent, never] = self.run_with_attempts("RR", [("DP", 30), ("DP", None)])
        moved, [running] = self.run_with_attempts("R", [("R", 3600)])

        self.wait_for(lambda: self.dispatched_again(requested, [stale, sibling]) and
                      self.attempt_status(stale_alone) == "F:true")
        self.assertEqual(self.attempt_status(stale), "F:true")
        self.assertEqual(self.attempt_status(sibling), "F:true")
        self.assertEqual(self.run_status(other), "F")
        # Within the time, never dispatched, or already running: untouched, tick after tick; the new attempt
        # is left to its worker.
        time.sleep(2.5)
        self.assertEqual(self.new_attempts(requested, [stale, sibling]), ["DP:false"])
        self.assertEqual(self.run_status(requested), "RR")
        self.assertEqual(self.new_attempts(young, [recent, never]), [])
        self.assertEqual(self.run_status(young), "RR")
        self.assertEqual(self.attempt_status(recent), "DP:false")
        self.assertEqual(self.attempt_status(never), "DP:false")
        self.assertEqual(self.run_status(moved), "R")
        self.assertEqual(self.attempt_status(running), "R:false")
        log = self.server.log()
        self.assertNotIn("Error executing worker recovery", log)
        self.assertNotIn("will retry next tick", log)
        self.assertEqual(self.server.stop(), 0)

    def test_an_attempt_running_past_the_limit_is_failed_once_and_not_run_again(self):
        # A worker that reported Running and never reports again (its code loops forever): past
        # max_running_time its attempt is failed, and its run with it; no new worker starts the same code.
        self.server = self.started(self.config(check_frequency=1), args=("--max-running-time", "60"))
        overdue, [looping] = self.run_with_attempts("R", [("R", 3600)])
        young, [working] = self.run_with_attempts("R", [("R", 3600)])
        sql(f"UPDATE physical_function_runs SET started_on = now() - interval '3599 seconds' WHERE id = '{looping}';"
            f"UPDATE physical_function_runs SET started_on = now() - interval '10 seconds' WHERE id = '{working}';")
        self.wait_for(lambda: self.attempt_status(looping) == "F:true")
        self.assertEqual(self.run_status(overdue), "F")
        # Tick after tick: failed once, not scheduled again, no new attempt; the attempt within the limit runs on.
        time.sleep(3.5)
        self.assertEqual(self.attempt_status(looping), "F:true")
        self.assertEqual(self.run_status(overdue), "F")
        self.assertEqual(self.new_attempts(overdue, [looping]), [])
        self.assertEqual(self.attempt_status(working), "R:false")
        self.assertEqual(self.run_status(young), "R")
        log = self.server.log()
        failing = [line for line in log.splitlines() if "recovery: failing function-run attempt" in line]
        self.assertEqual(len(failing), 1, failing)
        self.assertIn(f"function_run_id={looping} recover=false reason=exceeded max running time", failing[0])
        self.assertEqual(self.server.stop(), 0)

    def test_the_first_tick_runs_at_start(self):
        requested, [stale] = self.run_with_attempts("RR", [("DP", 7200)])
        # The timer alone would wait an hour; the start-up tick sweeps with the default 30 minutes.
        self.server = self.started(self.config(check_frequency=3600))
        self.wait_for(lambda: self.dispatched_again(requested, [stale]), timeout=15)
        self.assertEqual(self.attempt_status(stale), "F:true")
        self.assertEqual(self.server.stop(), 0)
