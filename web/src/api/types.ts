// The engine's answers as the front end reads them, field by field.

/** The risk limits of the settings, in the engine's order of its keys. */
export interface RiskLimits {
  max_lot: number;
  max_open_positions: number;
  max_daily_loss_pct: number;
  max_risk_per_trade_pct: number;
  news_blackout_minutes: number;
  require_stop_loss: boolean;
  min_risk_reward: number;
  /** null: no limit. */
  max_spread_points: number | null;
}
