"""What the search environments ask of a policy: goal rates that separate random,
greedy and trained play.

Rows:
  - SpillSearch goal rate by difficulty (`envs.DIFFICULTIES`): random play
    (target on the default: <= 0.2) and the greedy baseline, 200 episodes
    on seeds 10^6 ... (40 with --quick).
  - SpillSearch held-out bays: PPO (with a 4 x 4 global view) trained on a
    pool of 64 random bays (`envs.episodes.TRAIN_BAYS`), 2M env-steps (a few
    minutes), its goal
    rate on 20 held-out bays (`HELD_OUT_BAYS`) against greedy's (target:
    >= 1.0x greedy).
  - SpillSearch goal rate of PPO on the default: stable-baselines3's PPO
    with the recipe of docs/environments.md, 16 envs, 1M env-steps (50k with
    --quick), against greedy (no target: reported); skipped with the reason
    when stable-baselines3 is not installed (pip install ".[train]").
"""

from __future__ import annotations

import sys
import time

import numpy as np

EVAL_SEEDS = 10**6


def _rates(kwargs: dict, episodes: int) -> tuple[float, float]:
    from marlume_tools.envs import SpillSearch
    from marlume_tools.envs.baselines import goal_rate, greedy_action

    seeds = range(EVAL_SEEDS, EVAL_SEEDS + episodes)
    rng = np.random.default_rng(0)
    window = SpillSearch(**kwargs).plume.window
    random = goal_rate(SpillSearch(**kwargs), lambda obs: int(rng.integers(0, 5)), seeds)[0]
    greedy = goal_rate(SpillSearch(**kwargs), lambda obs: greedy_action(obs, window, rng), seeds)[0]
    return random, greedy


def difficulty_rows(quick: bool) -> list[dict]:
    from marlume_tools.envs import DIFFICULTIES

    episodes = 40 if quick else 200
    rows = []
    for name, kwargs in DIFFICULTIES.items():
        random, greedy = _rates(kwargs, episodes)
        limited = name == "default"
        rows.append(dict(
            name=f"SpillSearch goal rate, {name}, random", measured=random, floor=0.2 if limited else None, unit="rate",
            ratio=(0.2 / random if random > 0 else float("inf")) if limited else None,
            target="<= 0.2" if limited else "-", passed=(random <= 0.2) if limited else None,
            note=f"greedy {greedy:.3f}; {episodes} episodes; settings {kwargs or 'the defaults'}",
        ))
    return rows


def ppo_rows(quick: bool) -> list[dict]:
    name = "SpillSearch goal rate, default, PPO"
    try:
        import torch
        from stable_baselines3 import PPO
    except ImportError as error:
        return [dict(name=name, measured=None, floor=None, unit="rate", ratio=None, target="-", passed=None,
                     note=f"skipped: {error}; pip install '.[train]'")]
    from marlume_tools.envs import SpillSearch
    from marlume_tools.envs.baselines import goal_rate
    from marlume_tools.envs.sb3 import make_vec_env

    torch.set_num_threads(1)
    steps, episodes = (50_000, 40) if quick else (1_000_000, 200)
    start = time.perf_counter()
    model = PPO("MlpPolicy", make_vec_env(n_envs=16, seed=0), n_steps=128, batch_size=512, n_epochs=4, ent_coef=0.01,
                seed=0, device="cpu")
    model.learn(steps)
    trained = time.perf_counter() - start
    seeds = range(EVAL_SEEDS, EVAL_SEEDS + episodes)
    rate, length = goal_rate(SpillSearch(), lambda obs: int(model.predict(obs, deterministic=True)[0]), seeds)
    _, greedy = _rates({}, episodes)
    return [dict(name=name, measured=rate, floor=greedy, unit="rate", ratio=rate / greedy if greedy else None,
                 target="-", passed=None,
                 note=f"{steps} env-steps in {trained:.0f} s (16 envs, one torch thread); floor: greedy; "
                      f"mean episode length {length:.0f}; {episodes} episodes")]


def _pool_goal_rates(policy_of, episodes_per_map: int, maps: range, **kwargs) -> tuple[float, float]:
    from marlume_tools.envs import SpillSearch
    from marlume_tools.envs.baselines import goal_rate
    from marlume_tools.envs.episodes import random_bay

    rates, lengths = [], []
    for k, seed in enumerate(maps):
        env = SpillSearch(random_bay(seed), **kwargs)
        rate, length = goal_rate(env, policy_of(env), range(EVAL_SEEDS + 100 * k, EVAL_SEEDS + 100 * k + episodes_per_map))
        rates.append(rate)
        lengths.append(length)
    return float(np.mean(rates)), float(np.mean(lengths))


def held_out_rows(quick: bool) -> list[dict]:
    """PPO trained on a pool of random bays, its goal rate on held-out bays against greedy."""
    name = "SpillSearch held-out bays, PPO on a pool vs greedy"
    try:
        import torch
        from stable_baselines3 import PPO
    except ImportError as error:
        return [dict(name=name, measured=None, floor=None, unit="rate", ratio=None, target=">= 1.0", passed=None,
                     note=f"skipped: {error}; pip install '.[train]'")]
    from marlume_tools.envs.baselines import greedy_action
    from marlume_tools.envs.episodes import HELD_OUT_BAYS, TRAIN_BAYS, random_bay
    from marlume_tools.envs.sb3 import make_vec_env

    torch.set_num_threads(1)
    steps, pool, held, per_map = (50_000, 8, 4, 10) if quick else (POOL_STEPS, 64, 20, 10)
    start = time.perf_counter()
    # PPO sees a coarse 4 x 4 view of the whole map besides its window; greedy only the window.
    view = dict(global_view=(4, 4))
    training = dict(map_pool=[random_bay(seed) for seed in TRAIN_BAYS[:pool]], **view)
    model = PPO("MlpPolicy", make_vec_env(n_envs=16, seed=0, env_kwargs=training), n_steps=128, batch_size=512,
                n_epochs=4, ent_coef=0.01, seed=0, device="cpu")
    model.learn(steps)
    trained = time.perf_counter() - start
    maps = HELD_OUT_BAYS[:held]
    ppo, ppo_length = _pool_goal_rates(lambda env: lambda obs: int(model.predict(obs, deterministic=True)[0]), per_map, maps,
                                       **view)
    rng = np.random.default_rng(0)
    greedy, greedy_length = _pool_goal_rates(lambda env: lambda obs: greedy_action(obs, 7, rng), per_map, maps)
    ratio = ppo / greedy if greedy else None
    return [dict(name=name, measured=ppo, floor=greedy, unit="rate", ratio=ratio, target=">= 1.0",
                 passed=None if ratio is None else ratio >= 1.0,
                 note=f"PPO with global_view=(4, 4), trained {steps} env-steps in {trained:.0f} s on {pool} random bays "
                      f"(TRAIN_BAYS), evaluated "
                      f"on {held} held-out bays (HELD_OUT_BAYS) x {per_map} episodes; mean lengths PPO "
                      f"{ppo_length:.0f}, greedy {greedy_length:.0f}")]


POOL_STEPS = 2_000_000


def rows(quick: bool) -> list[dict]:
    """Goal-rate rows of the search environments."""
    return difficulty_rows(quick) + ppo_rows(quick) + held_out_rows(quick)


if __name__ == "__main__":
    for row in rows("--quick" in sys.argv):
        print(row, file=sys.stderr)
